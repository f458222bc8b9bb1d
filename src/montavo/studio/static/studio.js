// montavo studio: the page. No build step; one module, and the recap's preview.

import { Preview } from "./preview.js";

const $ = (sel, root = document) => root.querySelector(sel);
const token = $('meta[name="montavo-token"]').content;

const el = {
  status: $("#status"), media: $("#media"), url: $("#url"), urlForm: $("#url-form"),
  player: $("#player"), now: $("#now"), markIn: $("#mark-in"), markOut: $("#mark-out"),
  propose: $("#propose"), proposeBy: $("#propose-by"),
  crop: $("#crop"), cropPicture: $("#crop-picture"), cropWindow: $("#crop-window"),
  previewRecap: $("#preview"), previewCaption: $("#preview-caption"),
  load: $("#load-segments"), mediaSegments: $("#media-segments"), save: $("#save-segments"),
  add: $("#add-segment"), list: $("#segments"), none: $("#no-segments"),
  segmentsError: $("#segments-error"), template: $("#segment-template"),
  options: $("#options"), optionFaults: $("#option-faults"), frame: $("#frame"),
  previewFrame: $("#preview-frame"), frameError: $("#frame-error"),
  render: $("#render"), renderWhy: $("#render-why"), progress: $("#progress"), progressText: $("#progress-text"),
  jobError: $("#job-error"), resultBox: $("#result-box"), result: $("#result"),
  download: $("#download"), jobs: $("#jobs tbody"), projects: $("#projects"),
  newProject: $("#new-project"), projectName: $("#project-name"), saved: $("#saved"),
  undo: $("#undo"), redo: $("#redo"), showKeys: $("#show-keys"), keys: $("#keys"),
  closeKeys: $("#close-keys"),
  timelineBox: $("#timeline-box"), timeline: $("#timeline"), track: $("#track"),
  thumbs: $("#thumbs"), wave: $("#wave"), marks: $("#marks"), bars: $("#bars"), head: $("#head"),
  ruler: $("#ruler"), ghost: $("#ghost"), narrations: $("#narrations"),
  zoomIn: $("#zoom-in"), zoomOut: $("#zoom-out"), timelineNote: $("#timeline-note"),
};

// The segments as the file holds them (`extra` is every other member, a segment's own
// settings among them); `narration` is the measured length of the spoken text, `faults` the
// checks' findings by field.
const state = {
  source: "", local: false, segments: [], selected: -1, events: null,
  project: null, dirty: false, fps: 25, duration: 0, timeline: null, proposals: null,
  faults: [], rendering: false,
};

// Times in the segments file's syntax

export function formatTime(seconds) {
  const ms = Math.max(0, Math.round(seconds * 1000));
  const h = Math.floor(ms / 3600000), m = Math.floor(ms / 60000) % 60;
  const s = Math.floor(ms / 1000) % 60, f = ms % 1000;
  const two = (n) => String(n).padStart(2, "0");
  return `${two(h)}:${two(m)}:${two(s)}.${String(f).padStart(3, "0")}`;
}

// ffmpeg's time syntax, read as the engine reads it: [-][HH:]MM:SS or whole seconds, then an
// optional fraction and unit. Minutes and seconds of a clock time stop at 59.
const TIME = /^(-?)(?:(\d{1,18}):([0-5]?\d):([0-5]?\d)|([0-5]?\d):([0-5]?\d)|(\d+))(?:\.(\d*))?(ms|us|s)?$/;

export function parseTime(text) {
  const m = TIME.exec(String(text));
  if (!m) return NaN;
  const whole = m[2] !== undefined ? +m[2] * 3600 + +m[3] * 60 + +m[4]
    : m[5] !== undefined ? +m[5] * 60 + +m[6] : +m[7];
  // Microseconds, as ffmpeg keeps them; it drops the fraction of a "us" time.
  const micro = m[9] === "us" ? 0 : +(m[8] || "").slice(0, 6).padEnd(6, "0");
  const value = (whole + micro * 1e-6) * ({ ms: 1e-3, us: 1e-6 }[m[9]] || 1);
  return m[1] ? -value : value;
}

// Talking to the studio

async function post(path, body, extra = {}) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "content-type": "application/json", "x-montavo-token": token },
    body: JSON.stringify(body),
    ...extra,
  });
  if (!response.ok) {
    let answer = {};
    try { answer = await response.json(); } catch { /* not JSON */ }
    const error = new Error(answer.error || `the studio answered ${response.status}`);
    error.segment = answer.segment;
    error.faults = answer.faults;
    error.answer = answer;
    error.status = response.status;
    throw error;
  }
  return response;
}

async function getJSON(path) {
  const response = await fetch(path);
  if (!response.ok) throw new Error(`the studio answered ${response.status}`);
  return response.json();
}

const mediaPath = (p) => "/media/" + p.split("/").map(encodeURIComponent).join("/");
const say = (text) => { el.status.textContent = text; };
const make = (tag, props = {}) => Object.assign(document.createElement(tag), props);
const blank = () => ({ start: "", end: "", voiceover: "", extra: {}, narration: null });

// Undo and redo: each edit leaves a snapshot of the segments and settings. Typing into one
// field is one edit until the typing pauses.

const history = { done: [], undone: [], last: null, at: 0 };

function snapshot() {
  return JSON.stringify({ segments: toFile(), selected: state.selected, options: optionValues() });
}

function restore(text) {
  const snap = JSON.parse(text);
  state.segments = fromFile(snap.segments);
  state.selected = Math.min(snap.selected, state.segments.length - 1);
  setOptionValues(snap.options);
  recallNarrations();
  drawSegments();
  changed({ undoable: false });
}

// The undo history outlives a reload of the page (not the tab): kept in the session's storage
// under the project's id, and taken back only by the project as it was when it was kept.
const historyKey = (id) => `montavo-history-${id}`;
let historyTimer = null;

function keepHistory() {
  clearTimeout(historyTimer);
  historyTimer = null;
  if (!state.project) return;
  const kept = { done: history.done, undone: history.undone, current: history.current };
  // The oldest steps go first when the session's storage is full.
  while (kept.done.length || kept.undone.length) {
    try { sessionStorage.setItem(historyKey(state.project.id), JSON.stringify(kept)); return; }
    catch { kept.done = kept.done.slice(Math.ceil(kept.done.length / 2)); if (!kept.done.length) kept.undone = []; }
  }
  try { sessionStorage.removeItem(historyKey(state.project.id)); } catch { /* no storage */ }
}

function keepHistorySoon() {
  if (historyTimer === null) historyTimer = setTimeout(keepHistory, 300);
}

function recallHistory() {
  let kept = null;
  try { kept = state.project && JSON.parse(sessionStorage.getItem(historyKey(state.project.id))); } catch { /* none */ }
  if (!kept || !Array.isArray(kept.done) || !Array.isArray(kept.undone) || typeof kept.current !== "string") return;
  const same = (a, b) => JSON.stringify([a.segments, a.options]) === JSON.stringify([b.segments, b.options]);
  try { if (!same(JSON.parse(kept.current), JSON.parse(history.current))) return; } catch { return; }
  history.done = kept.done; history.undone = kept.undone; history.current = kept.current;
  state.selected = Math.min(JSON.parse(kept.current).selected, state.segments.length - 1);
}

window.addEventListener("pagehide", keepHistory);

// Called after every edit: it keeps the edit for undo, saves, and checks again.
function changed({ kind = "edit", undoable = true } = {}) {
  preview.stop();
  if (undoable) {
    const now = Date.now();
    const merge = kind.startsWith("type") && kind === history.last && now - history.at < 1500;
    if (!merge) history.done.push(history.current);
    history.undone = [];
    history.last = kind;
    history.at = now;
  }
  history.current = snapshot();
  if (history.done.length > 200) history.done.shift();
  el.undo.disabled = history.done.length === 0;
  el.redo.disabled = history.undone.length === 0;
  keepHistorySoon();
  drawBars();
  markDirty();
  scheduleCheck();
  scheduleWindows();
}

function undo() {
  if (!history.done.length) return;
  history.undone.push(history.current);
  history.current = history.done.pop();
  history.last = null;
  restore(history.current);
  keepHistorySoon();
  say("undone");
}

function redo() {
  if (!history.undone.length) return;
  history.done.push(history.current);
  history.current = history.undone.pop();
  history.last = null;
  restore(history.current);
  keepHistorySoon();
  say("redone");
}

el.undo.addEventListener("click", undo);
el.redo.addEventListener("click", redo);

// Projects: saved on the studio's machine as the creator works.

let saveTimer = null, saving = null;

// Nothing worth a project yet: a video opened alone is not saved as one.
const worthKeeping = () => state.project || state.segments.length > 0
  || el.projectName.value.trim() !== "" || Object.keys(optionValues()).length > 0;

function markDirty() {
  if (!worthKeeping()) return;
  state.dirty = true;
  el.saved.textContent = "unsaved";
  // Within a moment of the first change, however fast the next ones come.
  if (saveTimer === null) saveTimer = setTimeout(saveProject, 600);
}

function projectBody() {
  // The narrations' measured lengths go with the settings, the one member of a project the
  // studio keeps as the page sends it; each with the voice and text it was measured for.
  const heard = state.segments.map((s) => (s.narration == null ? null : [voiceOf(s), s.voiceover, s.narration]));
  return {
    name: el.projectName.value.trim() || null, source: state.source || null,
    segments: toFile(), options: { ...optionValues(), [MEASURED]: heard },
    revision: state.project ? state.project.revision : undefined,
  };
}

async function saveProject({ keepalive = false } = {}) {
  clearTimeout(saveTimer);
  saveTimer = null;
  if (!state.dirty) return;
  if (saving) { await saving.catch(() => {}); if (!state.dirty) return; }
  const body = projectBody(), sent = history.current, heard = measures.count;
  const path = state.project ? `/api/projects/${state.project.id}` : "/api/projects";
  saving = post(path, body, keepalive ? { keepalive: true } : {}).then((r) => r.json());
  try {
    const project = await saving;
    const fresh = !state.project;
    state.project = { id: project.id, revision: project.revision };
    if (fresh) {
      const url = new URL(location.href);
      url.searchParams.set("project", project.id);
      window.history.replaceState(null, "", url);
      keepHistory();
    }
    loadProjects();
    if (history.current === sent && heard === measures.count && el.projectName.value.trim() === (body.name || "")) {
      state.dirty = false;
      el.saved.textContent = "saved";
    } else {
      markDirty();
    }
  } catch (e) {
    el.saved.textContent = "not saved";
    say(`the project could not be saved: ${e.message}`);
  } finally {
    saving = null;
  }
}

el.projectName.addEventListener("input", markDirty);

window.addEventListener("beforeunload", (e) => {
  if (!state.dirty) return;
  saveProject({ keepalive: true });
  e.preventDefault();
  e.returnValue = "";
});

async function openProject(project) {
  preview.stop();
  state.project = project.id ? { id: project.id, revision: project.revision } : null;
  el.projectName.value = project.name && project.name !== "untitled" ? project.name : "";
  setOptionValues(project.options || {});
  const heard = project.options && project.options[MEASURED];
  if (Array.isArray(heard)) {
    for (const h of heard) if (Array.isArray(h) && h.length === 3 && Number.isFinite(h[2])) measures.known.set(measureKey(h[0], h[1]), h[2]);
  }
  const source = project.source || "";
  if (source) {
    const local = !/^https?:\/\//i.test(source);
    if (local) { el.media.value = source; el.url.value = ""; } else { el.media.value = ""; el.url.value = source; }
    openSource(source, local, { quiet: true });
  } else {
    closeSource();
  }
  state.segments = fromFile(project.segments || []);
  state.selected = state.segments.length ? 0 : -1;
  recallNarrations();
  history.done = []; history.undone = []; history.current = snapshot();
  recallHistory();
  el.undo.disabled = history.done.length === 0;
  el.redo.disabled = history.undone.length === 0;
  clearMessages();
  drawSegments();
  // Lengths a project did not keep (one made before they were kept, or from a job).
  state.segments.forEach((seg) => { if (seg.narration == null) measureSoon(seg); });
  state.dirty = false;
  el.saved.textContent = state.project ? "saved" : "";
  const url = new URL(location.href);
  if (state.project) url.searchParams.set("project", state.project.id);
  else url.searchParams.delete("project");
  window.history.replaceState(null, "", url);
  scheduleCheck();
}

async function leaveFirst() {
  if (state.dirty) await saveProject();
  return !state.dirty || confirm("This project's last changes are not saved. Leave it anyway?");
}

async function loadProjects() {
  let projects = [];
  try { ({ projects } = await getJSON("/api/projects")); } catch { return; }
  el.projects.replaceChildren(...projects.slice(0, 50).map((p) => {
    const li = make("li");
    const when = p.saved ? new Date(p.saved * 1000).toLocaleString() : "";
    li.append(make("span", { className: "name", textContent: p.name || "untitled", title: p.source || "" }),
      make("span", { className: "hint", textContent: ` ${p.segments} segments · ${when}` }));
    if (state.project && state.project.id === p.id) li.classList.add("current");
    const named = p.name || "untitled";
    const open = make("button", { type: "button", textContent: "Open", ariaLabel: `Open ${named}` });
    open.addEventListener("click", async () => {
      if (!(await leaveFirst())) return;
      try { openProject(await getJSON(`/api/projects/${p.id}`)); say(`opened the project ${p.name}`); loadProjects(); }
      catch (e) { say(`the project could not be opened: ${e.message}`); }
    });
    const copy = make("button", { type: "button", textContent: "Duplicate", ariaLabel: `Duplicate ${named}` });
    copy.addEventListener("click", async () => {
      if (!(await leaveFirst())) return;
      try {
        const dup = await (await post(`/api/projects/${p.id}/duplicate`, {})).json();
        openProject(dup); say(`a copy: ${dup.name}`); loadProjects();
      } catch (e) { say(`the project could not be copied: ${e.message}`); }
    });
    const drop = make("button", { type: "button", textContent: "Delete", ariaLabel: `Delete ${named}` });
    drop.addEventListener("click", async () => {
      if (!confirm(`Delete the project "${p.name || "untitled"}"? This cannot be undone.`)) return;
      try {
        await post(`/api/projects/${p.id}/delete`, {});
        if (state.project && state.project.id === p.id) { state.dirty = false; openProject({ segments: [], options: {} }); }
        say(`the project ${p.name || "untitled"} is deleted`);
      } catch (e) { say(`the project could not be deleted: ${e.message}`); }
      loadProjects();
    });
    li.append(make("span", { className: "buttons" }));
    li.lastChild.append(open, copy, drop);
    return li;
  }));
}

el.newProject.addEventListener("click", async () => {
  if (!(await leaveFirst())) return;
  openProject({ segments: [], options: {} });
  loadProjects();
  say("a new project");
});

// The source

function closeSource() {
  preview.stop();
  state.source = ""; state.local = false; state.timeline = null; state.proposals = null; state.proposed = null;
  el.player.removeAttribute("src");
  el.player.load();
  el.media.value = ""; el.url.value = "";
  el.timelineBox.hidden = true;
  windows.answer = null;
  drawCrop();
}

function openSource(source, local, { quiet = false } = {}) {
  preview.stop();
  state.source = source;
  state.local = local;
  state.timeline = null;
  state.proposals = null;
  state.proposed = null;
  el.player.src = local ? mediaPath(source) : source;
  el.player.load();
  el.frameError.hidden = true;
  if (!quiet) say(local ? `opened ${source}` : `opened ${source} (fetched again when rendering)`);
  el.timelineBox.hidden = !local;
  el.propose.disabled = el.proposeBy.disabled = !local;
  if (local) loadTimeline(source);
  schedulePreview();
  windows.answer = null;
  drawCrop();
  scheduleWindows();
}

el.media.addEventListener("change", () => {
  if (el.media.value) { el.url.value = ""; openSource(el.media.value, true); changed({ kind: "source" }); }
});
el.urlForm.addEventListener("submit", (e) => {
  e.preventDefault();
  const url = el.url.value.trim();
  if (url) { el.media.value = ""; openSource(url, false); changed({ kind: "source" }); }
});
el.player.addEventListener("timeupdate", () => { el.now.textContent = formatTime(el.player.currentTime); drawHead(); });
el.player.addEventListener("seeked", () => { el.now.textContent = formatTime(el.player.currentTime); drawHead(); schedulePreview(); });
el.player.addEventListener("pause", schedulePreview);
el.player.addEventListener("loadedmetadata", () => {
  if (!state.duration) state.duration = el.player.duration;
});
el.player.addEventListener("error", () => {
  if (!state.source || !el.player.getAttribute("src")) return;
  say(state.local ? `the browser cannot play ${state.source}; it can still be rendered if ffmpeg reads it`
    : "the browser could not open this URL: check that it is right and that its site is up; "
      + "the render fetches it again and says what failed");
});

// The timeline: the server's thumbnails and peaks, the segments as bars, the shot changes.

const view = { zoom: 1 };
const pxPerSecond = () => (el.timeline.clientWidth / Math.max(state.duration, 0.001)) * view.zoom;

async function loadTimeline(source) {
  el.timelineNote.textContent = "reading the video…";
  try {
    const made = await (await post("/api/timeline", { source })).json();
    if (state.source !== source) return;
    state.timeline = made;
    state.duration = made.duration;
    state.fps = made.fps || 25;
    el.timelineNote.textContent = "";
    drawTimeline();
    document.body.dataset.timeline = "1";
  } catch (e) {
    if (state.source === source) el.timelineNote.textContent = `no timeline: ${e.message}`;
  }
  try {
    const by = el.proposeBy.value;
    const found = await (await post("/api/proposals", { source, by })).json();
    if (state.source !== source) return;
    state.proposals = found;
    state.proposed = { [by]: found };
    drawMarks();
    document.body.dataset.proposals = "1";
  } catch (e) {
    if (state.source === source) el.timelineNote.textContent = `no shot changes: ${e.message}`;
  }
}

function drawTimeline() {
  const t = state.timeline;
  if (!t) return;
  const width = Math.max(1, Math.round(state.duration * pxPerSecond()));
  el.track.style.width = `${width}px`;
  drawRuler(width);
  // A thumbnail every 80 px or so at any zoom, each the sprite's frame for its middle, cut to
  // the tile's width with the frame's own shape kept.
  const shown = Math.max(1, Math.round(width / 80)), tile = width / shown;
  const h = el.thumbs.clientHeight || 54;
  const scale = Math.max(h / t.thumbs.height, tile / t.thumbs.width);
  const fw = t.thumbs.width * scale, fh = t.thumbs.height * scale;
  el.thumbs.replaceChildren(...Array.from({ length: shown }, (_, i) => {
    const at = ((i + 0.5) / shown) * state.duration;
    const k = Math.max(0, Math.min(t.thumbs.count - 1, Math.floor(at / t.thumbs.every)));
    const d = make("div", { className: "thumb" });
    d.style.left = `${i * tile}px`;
    d.style.width = `${tile}px`;
    d.style.backgroundImage = `url("${t.thumbs.url}")`;
    d.style.backgroundSize = `${t.thumbs.count * fw}px ${fh}px`;
    d.style.backgroundPosition = `${-(k * fw) - (fw - tile) / 2}px ${-(fh - h) / 2}px`;
    return d;
  }));
  drawWave();
  drawMarks();
  drawBars();
  drawHead();
}

// The ruler's step: the shortest whose labels, laid side by side, never touch.
const STEPS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400];

function rulerText(t, step) {
  const whole = Math.floor(t + 1e-6), h = Math.floor(whole / 3600), m = Math.floor(whole / 60) % 60;
  const sec = String(whole % 60).padStart(2, "0");
  const frac = step < 1 ? `.${Math.round((t - whole) * 10) % 10}` : "";
  return h || state.duration >= 3600 ? `${h}:${String(m).padStart(2, "0")}:${sec}${frac}` : `${m}:${sec}${frac}`;
}

const labelRoom = (text) => text.length * 7 + 14; // 11 px tabular digits, and a gap

function rulerStep(pps, duration) {
  for (const step of STEPS) {
    if (step * pps >= labelRoom(rulerText(duration, step))) return step;
  }
  return STEPS[STEPS.length - 1];
}

function drawRuler(width) {
  const pps = width / state.duration;
  const step = rulerStep(pps, state.duration);
  const ticks = [];
  for (let k = 0; k * step <= state.duration + 1e-9; k++) {
    const at = k * step;
    const text = rulerText(at, step);
    // The last label is left out where it would run past the track's end.
    const d = make("span", { className: "tick", textContent: at * pps + labelRoom(text) <= width ? text : "" });
    d.style.left = `${at * pps}px`;
    ticks.push(d);
  }
  el.ruler.replaceChildren(...ticks);
  // Five small ticks to a label.
  const minor = (step * pps) / 5;
  el.ruler.style.backgroundImage = "linear-gradient(to right, #5a6070 1px, transparent 1px)";
  el.ruler.style.backgroundSize = `${minor}px 5px`;
}

function drawWave() {
  const t = state.timeline, canvas = el.wave;
  const width = Math.min(16384, Math.max(1, Math.round(state.duration * pxPerSecond())));
  canvas.width = width;
  const g = canvas.getContext("2d"), h = canvas.height;
  g.clearRect(0, 0, width, h);
  if (!t || !t.peaks.length) return;
  g.fillStyle = "#6bb3ff";
  // Drawn to the loudest peak, so a quiet source still shows its shape.
  const n = t.peaks.length, top = Math.max(0.05, ...t.peaks);
  for (let x = 0; x < width; x++) {
    const a = Math.floor((x / width) * n), b = Math.max(a + 1, Math.floor(((x + 1) / width) * n));
    let peak = 0;
    for (let i = a; i < b && i < n; i++) peak = Math.max(peak, t.peaks[i]);
    const y = Math.max(1, (peak / top) * h);
    g.fillRect(x, (h - y) / 2, 1, y);
  }
}

function drawMarks() {
  const p = state.proposals;
  if (!p || !state.duration) { el.marks.replaceChildren(); return; }
  const pct = (s) => `${(s / state.duration) * 100}%`;
  el.marks.replaceChildren(
    ...p.silences.map(([a, b]) => {
      const d = make("div", { className: "silence", title: `silence ${formatTime(a)} – ${formatTime(b)}` });
      d.style.left = pct(a); d.style.width = pct(b - a);
      return d;
    }),
    ...p.cuts.map((c) => {
      const d = make("div", { className: "cut", title: `shot change at ${formatTime(c)}` });
      d.style.left = pct(c);
      d.dataset.at = c;
      return d;
    }),
  );
}

// Bars are kept and updated in place: a check's answer that lands during a drag, or while a
// bar has the focus, must not swap the element under the pointer or the keyboard.
function drawBars() {
  if (!state.duration) return;
  const kept = [...el.bars.children];
  state.segments.forEach((seg, i) => {
    let bar = kept[i];
    if (!bar) {
      bar = make("div", { className: "bar", tabIndex: 0 });
      bar.setAttribute("role", "button");
      bar.setAttribute("aria-keyshortcuts", "ArrowLeft ArrowRight Alt+ArrowLeft Alt+ArrowRight Delete");
      bar.append(make("span", { className: "handle left", title: "Drag to move the start" }),
        make("span", { className: "label" }),
        make("span", { className: "handle right", title: "Drag to move the end" }));
      bar.querySelectorAll(".handle").forEach((h) => h.setAttribute("aria-hidden", "true"));
      bar.addEventListener("focus", () => select(+bar.dataset.index));
      el.bars.append(bar);
    }
    const a = parseTime(seg.start), b = parseTime(seg.end);
    const shown = Number.isFinite(a) && Number.isFinite(b) && b > a;
    bar.hidden = !shown;
    bar.dataset.index = i;
    if (!shown) return;
    placeBar(bar, i);
    bar.classList.toggle("selected", i === state.selected);
    bar.classList.toggle("bad", segmentFaults(i).length > 0);
    bar.querySelector(".label").textContent = String(i + 1);
  });
  kept.slice(state.segments.length).forEach((bar) => bar.remove());
  drawNarrations();
}

// A bar's place, width and name, from its segment's times.
function placeBar(bar, i) {
  const seg = state.segments[i], a = parseTime(seg.start), b = parseTime(seg.end);
  const name = `segment ${i + 1}, ${formatTime(a)} to ${formatTime(b)}`;
  bar.title = name;
  bar.setAttribute("aria-label", name);
  bar.style.left = `${(a / state.duration) * 100}%`;
  bar.style.width = `${((Math.min(b, state.duration) - a) / state.duration) * 100}%`;
  bar.classList.toggle("narrow", (b - a) * pxPerSecond() < 60);
}

// Each narration's measured length from its segment's start, against the stretch: what runs
// past the end is drawn in its own colour.
function drawNarrations() {
  if (!state.duration) return;
  const pct = (s) => `${(s / state.duration) * 100}%`;
  el.narrations.replaceChildren(...state.segments.flatMap((seg) => {
    const a = parseTime(seg.start), b = parseTime(seg.end), n = seg.narration;
    if (n == null || !Number.isFinite(a) || !Number.isFinite(b) || !(b > a)) return [];
    const fits = Math.min(n, b - a), over = n - (b - a);
    const d = make("div", { className: "spoken" });
    d.style.left = pct(a);
    d.style.width = pct(n);
    d.title = over > 1e-3 ? `narration ${n.toFixed(2)} s: ${over.toFixed(2)} s longer than the stretch`
      : `narration ${n.toFixed(2)} s of the stretch's ${(b - a).toFixed(2)} s`;
    const fit = make("span", { className: "fit" });
    fit.style.width = `${(fits / n) * 100}%`;
    d.append(fit);
    if (over > 1e-3) {
      d.classList.add("long");
      const o = make("span", { className: "over" });
      o.style.width = `${(over / n) * 100}%`;
      d.append(o);
    }
    return [d];
  }));
}

function drawHead() {
  if (!state.duration) return;
  el.head.style.left = `${(el.player.currentTime / state.duration) * 100}%`;
}

// Shot changes and silences' edges a mark or a dragged edge snaps to, within a few pixels.
function snap(t) {
  const p = state.proposals;
  if (!p) return t;
  const near = 8 / pxPerSecond();
  let best = t, gap = near;
  for (const c of [...p.cuts, ...p.silences.flat()]) {
    if (Math.abs(c - t) < gap) { best = c; gap = Math.abs(c - t); }
  }
  return best;
}

const timeAt = (clientX) => {
  const box = el.track.getBoundingClientRect();
  return Math.min(state.duration, Math.max(0, ((clientX - box.left) / box.width) * state.duration));
};

el.track.addEventListener("pointerdown", (e) => {
  if (!state.duration) return;
  preview.stop();
  const bar = e.target.closest(".bar");
  if (!bar) { dragNew(e); return; }
  e.preventDefault();
  bar.focus({ preventScroll: true });
  const i = +bar.dataset.index, seg = state.segments[i];
  const how = e.target.classList.contains("left") ? "start" : e.target.classList.contains("right") ? "end" : "move";
  const a0 = parseTime(seg.start), b0 = parseTime(seg.end), t0 = timeAt(e.clientX);
  const frame = 1 / state.fps;
  let moved = false;
  if (state.selected !== i) {
    state.selected = i;
    [...el.list.children].forEach((box, k) => box.classList.toggle("selected", k === i));
    el.bars.querySelectorAll(".bar").forEach((b) => b.classList.toggle("selected", b === bar));
  }
  const onMove = (m) => {
    const t = timeAt(m.clientX);
    if (!moved && Math.abs(t - t0) * pxPerSecond() < 2) return;
    moved = true;
    if (how === "start") seg.start = formatTime(Math.min(snap(t), b0 - frame));
    else if (how === "end") seg.end = formatTime(Math.max(snap(t), a0 + frame));
    else {
      const length = b0 - a0;
      let a = Math.min(Math.max(0, a0 + t - t0), state.duration - length);
      const snapped = snap(a);
      a = snapped !== a ? snapped : snap(a + length) - length;
      seg.start = formatTime(Math.max(0, a)); seg.end = formatTime(Math.max(0, a) + length);
    }
    showSegmentTimes(i);
    // This bar only: drawn again, it would lose the pointer.
    placeBar(bar, i);
  };
  const onUp = () => {
    window.removeEventListener("pointermove", onMove);
    window.removeEventListener("pointerup", onUp);
    window.removeEventListener("pointercancel", onUp);
    if (moved) changed({ kind: "drag" });
    else el.player.currentTime = timeAt(e.clientX);
  };
  window.addEventListener("pointermove", onMove);
  window.addEventListener("pointerup", onUp);
  window.addEventListener("pointercancel", onUp);
});

// A drag on the empty track marks a new stretch, its ends snapped as edges are; a click moves
// the play head.
function dragNew(e) {
  const t0 = timeAt(e.clientX);
  el.player.currentTime = t0;
  if (e.pointerType === "touch") return; // a touch drag scrolls the timeline
  let moved = false, a = t0, b = t0;
  const onMove = (m) => {
    const t = timeAt(m.clientX);
    if (!moved && Math.abs(t - t0) * pxPerSecond() < 4) return;
    moved = true;
    a = snap(Math.min(t0, t)); b = snap(Math.max(t0, t));
    el.ghost.hidden = false;
    el.ghost.style.left = `${(a / state.duration) * 100}%`;
    el.ghost.style.width = `${((b - a) / state.duration) * 100}%`;
  };
  const onUp = (u) => {
    window.removeEventListener("pointermove", onMove);
    window.removeEventListener("pointerup", onUp);
    window.removeEventListener("pointercancel", onUp);
    el.ghost.hidden = true;
    if (!moved || u.type === "pointercancel" || b - a < 1 / state.fps) return;
    state.segments.push({ ...blank(), start: formatTime(a), end: formatTime(b) });
    state.selected = state.segments.length - 1;
    drawSegments();
    changed({ kind: "drag-new" });
    el.player.currentTime = a;
    say(`segment ${state.selected + 1} marked, ${formatTime(a)} to ${formatTime(b)} (Ctrl-Z undoes)`);
  };
  window.addEventListener("pointermove", onMove);
  window.addEventListener("pointerup", onUp);
  window.addEventListener("pointercancel", onUp);
}

// The segment under the play head made two, cut there; the narration stays with the first.
function split() {
  const t = el.player.currentTime, frame = 1 / state.fps;
  const inside = (s) => parseTime(s.start) + frame / 2 < t && t < parseTime(s.end) - frame / 2;
  const i = state.segments[state.selected] && inside(state.segments[state.selected])
    ? state.selected : state.segments.findIndex(inside);
  if (i < 0) { say("no segment under the play head to split"); return; }
  const seg = state.segments[i], at = formatTime(t);
  const second = { ...blank(), start: at, end: seg.end, extra: structuredClone(seg.extra) };
  seg.end = at;
  state.segments.splice(i + 1, 0, second);
  state.selected = i;
  drawSegments();
  changed({ kind: "split" });
  say(`segment ${i + 1} split at ${at} (Ctrl-Z undoes)`);
}

// A focused bar's keys: the arrows move it, with Alt its start, with Alt and Shift its end.
function nudgeBar(i, e) {
  const seg = state.segments[i], frame = 1 / state.fps;
  const a = parseTime(seg.start), b = parseTime(seg.end);
  if (!Number.isFinite(a) || !Number.isFinite(b)) return;
  const sign = e.key === "ArrowLeft" ? -1 : 1, end = state.duration;
  let na = a, nb = b;
  if (e.altKey && e.shiftKey) nb = Math.min(end, Math.max(a + frame, b + sign * frame));
  else if (e.altKey) na = Math.max(0, Math.min(b - frame, a + sign * frame));
  else {
    const by = sign * (e.shiftKey ? 1 : frame);
    const shift = Math.max(-a, Math.min(end - b, by));
    na = a + shift; nb = b + shift;
  }
  if (na === a && nb === b) return;
  seg.start = formatTime(na); seg.end = formatTime(nb);
  showSegmentTimes(i);
  changed({ kind: `type-nudge-${i}` });
  el.player.currentTime = e.altKey && e.shiftKey ? nb : na;
}

function zoom(by) {
  const keep = el.player.currentTime;
  view.zoom = Math.min(64, Math.max(1, view.zoom * by));
  drawTimeline();
  el.timeline.scrollLeft = (keep * pxPerSecond()) - el.timeline.clientWidth / 2;
}

el.zoomIn.addEventListener("click", () => zoom(2));
el.zoomOut.addEventListener("click", () => zoom(0.5));
el.timeline.addEventListener("wheel", (e) => {
  if (!e.ctrlKey) return;
  e.preventDefault();
  zoom(e.deltaY < 0 ? 1.25 : 0.8);
}, { passive: false });
new ResizeObserver(() => drawTimeline()).observe(el.timeline);

el.propose.addEventListener("click", async () => {
  if (!state.local) { say("shot changes are found in a video of the media folder only"); return; }
  el.propose.disabled = true;
  try {
    // Cut at the shot changes, at the pauses in the sound, or at both: asked once each.
    const by = el.proposeBy.value, source = state.source;
    const found = (state.proposed && state.proposed[by])
      || await (await post("/api/proposals", { source, by })).json();
    if (state.source !== source) return;
    state.proposed = { ...state.proposed, [by]: found };
    state.proposals = found;
    drawMarks();
    const what = { cuts: "shot", pauses: "stretch between pauses", both: "shot or stretch between pauses" }[by] || "shot";
    if (!found.segments.length) { say("nothing long enough to propose"); return; }
    if (state.segments.length && !confirm(`Replace the ${state.segments.length} segments with ${found.segments.length} proposed ones? (Ctrl-Z brings them back.)`)) return;
    state.segments = fromFile(found.segments.map((seg) => ({
      ...seg, start: formatTime(parseTime(seg.start)), end: formatTime(parseTime(seg.end)),
    })));
    state.selected = 0;
    drawSegments();
    changed({ kind: "propose" });
    say(`${found.segments.length} segments proposed, one for each ${what}: narrate them, or mend and delete`);
  } catch (e) {
    say(`no proposals: ${e.message}`);
  } finally {
    el.propose.disabled = !state.local;
  }
});

// Marking

function markIn() {
  const t = formatTime(snap(el.player.currentTime));
  const seg = state.segments[state.selected];
  if (seg && !seg.start.trim()) {
    seg.start = t;
  } else {
    state.segments.push({ ...blank(), start: t });
    state.selected = state.segments.length - 1;
  }
  drawSegments();
  changed({ kind: "mark" });
}

// The start a stretch ending at t takes when none was marked: the last shot change or
// segment's end before it, or the video's start.
function startBefore(t) {
  let start = 0;
  for (const c of state.proposals ? state.proposals.cuts : []) if (c < t - 0.1) start = Math.max(start, c);
  for (const s of state.segments) {
    const e = parseTime(s.end);
    if (Number.isFinite(e) && e < t - 0.1) start = Math.max(start, e);
  }
  return start;
}

function markOut() {
  const at = snap(el.player.currentTime), t = formatTime(at);
  const seg = state.segments[state.selected];
  if (seg && seg.start.trim() && !seg.end.trim()) {
    seg.end = t;
    say(`segment ${state.selected + 1} ends at ${t}`);
  } else {
    // No segment is open: a new one, both ends marked, rather than a silent change of one.
    const start = startBefore(at);
    if (!(at > start)) { say("press I where the stretch starts first"); return; }
    state.segments.push({ ...blank(), start: formatTime(start), end: t });
    state.selected = state.segments.length - 1;
    say(`no segment was open: marked ${formatTime(start)} to ${t} (Ctrl-Z undoes)`);
  }
  drawSegments();
  changed({ kind: "mark" });
  // Shown, not focused: the next I or O is the editor's, not the narration's.
  const box = el.list.children[state.selected];
  if (box) box.scrollIntoView({ block: "nearest" });
}

el.markIn.addEventListener("click", markIn);
el.markOut.addEventListener("click", markOut);

// Keys, as video editors have them

// A video element plays forwards only: backwards is a step back at each tick.
const backwards = { timer: null, rate: 1 };

function stopBackwards() {
  clearInterval(backwards.timer);
  backwards.timer = null;
  backwards.rate = 1;
}

function playBackwards() {
  if (backwards.timer) { backwards.rate = Math.min(4, backwards.rate * 2); return; }
  el.player.pause();
  backwards.timer = setInterval(() => {
    const t = el.player.currentTime - 0.1 * backwards.rate;
    el.player.currentTime = Math.max(0, t);
    if (t <= 0) stopBackwards();
  }, 100);
}

function step(seconds) {
  stopBackwards();
  el.player.pause();
  el.player.currentTime = Math.min(Math.max(0, el.player.currentTime + seconds), el.player.duration || Infinity);
}

// Fields that take keys of their own: text, numbers, lists. A checkbox or a button does not.
const NOT_TEXT = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file"]);
function takesKeys(target) {
  const tag = target.tagName;
  if (tag === "INPUT") return !NOT_TEXT.has(target.type);
  return tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable;
}

document.addEventListener("keydown", (e) => {
  const typing = takesKeys(e.target);
  const mod = e.ctrlKey || e.metaKey;
  // Escape stops the recap's preview, and gives the keys back to the editor from any field.
  if (e.key === "Escape" && preview.running && !mod) { e.preventDefault(); preview.stop(); }
  if (e.key === "Escape" && typing && !mod) { e.target.blur(); return; }
  if (mod && !e.altKey && (e.key === "z" || e.key === "Z" || e.key === "y")) {
    if (typing) return; // the field's own undo
    e.preventDefault();
    if (e.key === "y" || e.shiftKey) redo(); else undo();
    return;
  }
  const bar = e.target.closest && e.target.closest(".bar");
  if (bar && !mod && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
    e.preventDefault();
    nudgeBar(+bar.dataset.index, e);
    return;
  }
  if (typing || mod || e.altKey) return;
  const frame = 1 / (state.fps || 25);
  const keys = {
    " ": () => { stopBackwards(); if (el.player.paused) el.player.play(); else el.player.pause(); },
    k: () => { stopBackwards(); el.player.pause(); el.player.playbackRate = 1; },
    l: () => {
      stopBackwards();
      if (!el.player.paused) el.player.playbackRate = Math.min(4, el.player.playbackRate * 2);
      else { el.player.playbackRate = 1; el.player.play(); }
    },
    j: playBackwards,
    ArrowLeft: () => step(e.shiftKey ? -1 : -frame),
    ArrowRight: () => step(e.shiftKey ? 1 : frame),
    i: markIn, o: markOut, s: split,
    // Delete only: Backspace is too easily pressed for a field that has lost the focus.
    Delete: () => { if (state.selected >= 0) remove(state.selected); },
    "?": () => el.keys.showModal(),
    "+": () => zoom(2), "=": () => zoom(2), "-": () => zoom(0.5),
  };
  const act = keys[e.key.length === 1 ? e.key.toLowerCase() : e.key] || keys[e.key];
  if (!act || (e.key === " " && (e.target.tagName === "BUTTON" || e.target.type === "checkbox"))) return;
  e.preventDefault();
  preview.stop(); // the player is the creator's again
  act();
});

el.showKeys.addEventListener("click", () => el.keys.showModal());
el.closeKeys.addEventListener("click", () => el.keys.close());

// The segments list

function lengthsText(seg) {
  const stretch = parseTime(seg.end) - parseTime(seg.start);
  const parts = [];
  if (Number.isFinite(stretch)) parts.push(`stretch ${stretch.toFixed(2)} s`);
  if (seg.narration != null) parts.push(`narration ${seg.narration.toFixed(2)} s`);
  else if (seg.measuring) parts.push("measuring the narration…");
  const long = seg.narration != null && Number.isFinite(stretch) && seg.narration > stretch + 1e-3;
  if (long) parts.push("the narration is longer than the stretch");
  return { text: parts.join(" · "), long };
}

const OWN = ["voice", "speed", "framing", "caption"];

// A segment's own settings, made like the recap's from the options the studio serves.
function ownControls(seg, box, i) {
  const grid = $(".own-grid", box);
  const set = (name, value) => {
    if (value === "" || value == null) delete seg.extra[name]; else seg.extra[name] = value;
    $(".own summary", box).textContent = ownSummary(seg);
    if (name === "voice") remeasure(seg);
    if (name === "speed") showTypedFaults();
    changed({ kind: `type-own-${name}-${i}` });
  };
  for (const name of OWN) {
    const declared = controls[name] && controls[name].option;
    const id = `seg-${i}-${name}`;
    let input;
    if (name === "voice") {
      input = make("select", { id, className: `own-${name}` });
      input.append(make("option", { value: "", textContent: "the recap's" }), ...voiceOptions());
      if (seg.extra.voice && !voices.includes(seg.extra.voice)) input.append(make("option", { value: seg.extra.voice, textContent: seg.extra.voice }));
    } else if (name === "framing") {
      input = make("select", { id, className: `own-${name}` });
      input.append(make("option", { value: "", textContent: "the recap's" }),
        ...framingChoices(declared).map(([v, t]) => make("option", { value: v, textContent: t })));
      const known = [...input.options].some((o) => o.value === seg.extra.framing);
      if (seg.extra.framing && !known) input.append(make("option", { value: seg.extra.framing, textContent: seg.extra.framing }));
    } else if (name === "speed") {
      input = make("input", { id, className: `own-${name}`, inputMode: "decimal", spellcheck: false, placeholder: "the recap's" });
    } else {
      input = make("input", { id, className: `own-${name}`, placeholder: "the narration", spellcheck: true });
    }
    const v = seg.extra[name];
    input.value = v == null ? "" : typeof v === "string" ? v : JSON.stringify(v);
    input.addEventListener(input.tagName === "SELECT" ? "change" : "input", () => {
      const raw = input.value.trim();
      set(name, name === "speed" && raw !== "" && Number.isFinite(+raw) ? +raw : raw);
    });
    const label = make("label", { htmlFor: id, textContent: name === "caption" ? "Caption" : (declared ? declared.label : name) });
    const faults = make("ul", { className: "faults" });
    faults.dataset.for = name;
    grid.append(label, input, faults);
  }
  $(".own summary", box).textContent = ownSummary(seg);
  if (OWN.some((n) => seg.extra[n] != null)) $(".own", box).open = true;
}

function ownSummary(seg) {
  const own = OWN.filter((n) => seg.extra[n] != null).map((n) => `${n} ${typeof seg.extra[n] === "string" ? voiceName(seg.extra[n], n) : seg.extra[n]}`);
  return own.length ? `Own settings: ${own.join(", ")}` : "This segment's own settings";
}

const voiceName = (v, n = "voice") => (n === "voice" ? languageName(v) : v);

function drawSegments() {
  el.list.replaceChildren();
  state.segments.forEach((seg, i) => {
    const box = el.template.content.firstElementChild.cloneNode(true);
    box.dataset.index = i;
    box.classList.toggle("selected", i === state.selected);
    $(".num", box).textContent = `${i + 1}.`;
    // Named with their segment: a list of "Delete" alone tells a screen reader nothing.
    for (const [cls, what] of [["go", "Play segment #"], ["up", "Move segment # up"], ["down", "Move segment # down"],
      ["delete", "Delete segment #"], ["hear", "Hear segment #"]]) $(`.${cls}`, box).ariaLabel = what.replace("#", i + 1);
    $(".start", box).ariaLabel = `Start of segment ${i + 1}`;
    $(".end", box).ariaLabel = `End of segment ${i + 1}`;
    $(".voiceover", box).ariaLabel = `Narration of segment ${i + 1}`;
    const start = $(".start", box), end = $(".end", box), text = $(".voiceover", box);
    start.value = seg.start; end.value = seg.end; text.value = seg.voiceover;
    const showLengths = () => {
      const { text: shown, long } = lengthsText(seg);
      const lengths = $(".lengths", box);
      lengths.textContent = shown;
      lengths.classList.toggle("long", long);
    };
    seg.showLengths = showLengths;
    showLengths();
    box.addEventListener("focusin", () => select(i));
    box.addEventListener("click", () => select(i));
    const typed = (field, input) => input.addEventListener("input", () => {
      seg[field] = input.value;
      if (field === "voiceover") remeasure(seg);
      showLengths();
      quickFaults(i);
      changed({ kind: `type-${field}-${i}` });
    });
    typed("start", start); typed("end", end); typed("voiceover", text);
    $(".hear", box).addEventListener("click", () => hear(seg).then(showLengths, (e) => say(e.message)));
    $(".go", box).addEventListener("click", (e) => { e.stopPropagation(); playStretch(seg); });
    $(".up", box).addEventListener("click", (e) => { e.stopPropagation(); move(i, i - 1); });
    $(".down", box).addEventListener("click", (e) => { e.stopPropagation(); move(i, i + 1); });
    $(".delete", box).addEventListener("click", (e) => { e.stopPropagation(); remove(i); });
    // Dragged by its grip to another place in the list.
    const grip = $(".grip", box);
    grip.addEventListener("dragstart", (e) => {
      e.dataTransfer.setData("text/x-montavo-segment", String(i));
      e.dataTransfer.effectAllowed = "move";
      box.classList.add("dragging");
    });
    grip.addEventListener("dragend", () => box.classList.remove("dragging"));
    box.addEventListener("dragover", (e) => {
      if (!e.dataTransfer.types.includes("text/x-montavo-segment")) return;
      e.preventDefault();
      box.classList.add("drop-here");
    });
    box.addEventListener("dragleave", () => box.classList.remove("drop-here"));
    box.addEventListener("drop", (e) => {
      e.preventDefault();
      box.classList.remove("drop-here");
      const from = +e.dataTransfer.getData("text/x-montavo-segment");
      if (Number.isInteger(from) && from !== i) move(from, i);
    });
    ownControls(seg, box, i);
    el.list.append(box);
    showFaults(i);
  });
  el.none.hidden = state.segments.length > 0;
  drawBars();
}

function showSegmentTimes(i) {
  const box = el.list.children[i], seg = state.segments[i];
  if (!box) return;
  $(".start", box).value = seg.start;
  $(".end", box).value = seg.end;
  seg.showLengths();
}

function select(i) {
  if (state.selected === i) return;
  state.selected = i;
  [...el.list.children].forEach((box, k) => box.classList.toggle("selected", k === i));
  drawBars();
  schedulePreview();
}

// The segment at `from` put at `to`, the others keeping their order.
function move(from, to) {
  if (to < 0 || to >= state.segments.length || from === to) return;
  const [seg] = state.segments.splice(from, 1);
  state.segments.splice(to, 0, seg);
  state.selected = to;
  state.faults = [];
  drawSegments();
  changed({ kind: "move" });
}

function remove(i) {
  state.segments.splice(i, 1);
  state.selected = Math.min(state.selected, state.segments.length - 1);
  state.faults = [];
  drawSegments();
  changed({ kind: "delete" });
  say(`segment ${i + 1} deleted (Ctrl-Z brings it back)`);
}

function playStretch(seg) {
  const start = parseTime(seg.start), end = parseTime(seg.end);
  if (!Number.isFinite(start)) return;
  el.player.currentTime = start;
  el.player.play();
  if (Number.isFinite(end)) {
    const stop = () => {
      if (el.player.currentTime >= end) { el.player.pause(); el.player.removeEventListener("timeupdate", stop); }
    };
    el.player.addEventListener("timeupdate", stop);
  }
}

el.add.addEventListener("click", () => {
  state.segments.push(blank());
  state.selected = state.segments.length - 1;
  drawSegments();
  changed({ kind: "add" });
});

// Checks as the creator types: the time syntax at once, here, as the engine reads it; the
// rest by the studio's own checks, each fault shown beside its field until it is mended.

function quickFaults(i) {
  const seg = state.segments[i];
  const mine = [];
  for (const field of ["start", "end"]) {
    const text = seg[field].trim();
    if (text && !Number.isFinite(parseTime(text))) {
      mine.push({ segment: i + 1, field, error: `'${field}' is not a time: write it as 00:01:02.500 or in seconds (62.5)`, quick: true });
    }
  }
  // A quick finding replaces what the studio said of that field until it answers again.
  state.faults = state.faults.filter((f) => f.segment !== i + 1 || !["start", "end"].includes(f.field))
    .concat(mine);
  showFaults(i);
  drawBars();
}

const segmentFaults = (i) => state.faults.filter((f) => f.segment === i + 1);

// A fault is shown beside the field it names (each field's list of faults is the list whose
// data-for names it); those of no field, or of one the card has not, at the card's foot.
function showFaults(i) {
  const box = el.list.children[i];
  if (!box) return;
  const mine = segmentFaults(i);
  const slots = [...box.querySelectorAll(".faults[data-for]")];
  const slotOf = (field) => slots.find((u) => u.dataset.for.split(" ").includes(field))
    || slots.find((u) => u.dataset.for === "");
  slots.forEach((u) => u.replaceChildren());
  for (const f of mine) slotOf(f.field || "").append(make("li", { className: "error", textContent: f.error }));
  box.classList.toggle("bad", mine.length > 0);
  for (const field of ["start", "end", "voiceover", ...OWN]) {
    const input = $(`.${field}`, box) || $(`.own-${field}`, box);
    if (!input) continue;
    const bad = mine.some((f) => f.field === field);
    input.classList.toggle("bad", bad);
    input.setAttribute("aria-invalid", bad ? "true" : "false");
    const slot = slotOf(field);
    if (!slot.id) slot.id = `faults-${Math.random().toString(36).slice(2, 10)}`;
    input.setAttribute("aria-describedby", slot.id);
  }
  if (mine.some((f) => OWN.includes(f.field))) $(".own", box).open = true;
  showRenderWhy();
}

// An option's faults beside its control (any fault naming an option: those the checks have
// now and any they come to have); the video's beside its list; the rest under the settings.
function showOptionFaults() {
  const mine = state.faults.filter((f) => f.segment == null);
  const beside = (f) => (f.field && controls[f.field]) || (f.field === "source" && sourceFaults);
  el.optionFaults.replaceChildren(...mine.filter((f) => !beside(f))
    .map((f) => make("li", { className: "error", textContent: f.error })));
  for (const [name, c] of Object.entries(controls)) {
    const here = mine.filter((f) => f.field === name);
    c.faults.replaceChildren(...here.map((f) => make("li", { className: "error", textContent: f.error })));
    c.input.classList.toggle("bad", here.length > 0);
    c.input.setAttribute("aria-invalid", here.length ? "true" : "false");
  }
  const sourceBad = mine.filter((f) => f.field === "source");
  sourceFaults.replaceChildren(...sourceBad.map((f) => make("li", { className: "error", textContent: f.error })));
  el.media.classList.toggle("bad", sourceBad.length > 0);
  showRenderWhy();
}

const sourceFaults = make("ul", { className: "faults", id: "source-faults" });
document.querySelector("#media").closest(".row").after(sourceFaults);
el.media.setAttribute("aria-describedby", "source-faults");

// Render waits while a check's fault stands (a render's own failure does not stop a retry).
const blocking = () => state.faults.filter((f) => !f.render);

function showRenderWhy() {
  const n = blocking().length;
  el.render.disabled = state.rendering || n > 0;
  el.renderWhy.hidden = n === 0;
  el.renderWhy.textContent = n === 0 ? ""
    : `Not ready to render: ${n === 1 ? "a fault" : `${n} faults`} to mend first, shown in red beside ${n === 1 ? "its field" : "their fields"}.`;
}

// What a number field holds: a number, nothing, or text that is not one (its own fault).
function readNumber(text) {
  const t = text.trim();
  if (t === "") return { empty: true };
  const v = Number(t);
  return Number.isFinite(v) ? { value: v } : { error: `'${t}' is not a number` };
}

// Faults of what was typed into number fields, found here: the checks never see the text.
function typedFaults() {
  const found = [];
  for (const [name, c] of Object.entries(controls)) {
    if (c.number) { const r = readNumber(c.input.value); if (r.error) found.push({ segment: null, field: name, error: r.error, typed: true }); }
  }
  state.segments.forEach((seg, i) => {
    const v = seg.extra.speed;
    if (typeof v === "string" && v.trim() !== "") {
      const r = readNumber(v);
      if (r.error) found.push({ segment: i + 1, field: "speed", error: r.error, typed: true });
    }
  });
  return found;
}

// The faults with those typed: a field's own finding stands instead of what the studio says of it.
function withTyped(faults) {
  const typed = typedFaults();
  const key = (f) => `${f.segment}/${f.field}`, mine = new Set(typed.map(key));
  return [...typed, ...faults.filter((f) => !f.typed && !mine.has(key(f)))];
}

function showTypedFaults() {
  state.faults = withTyped(state.faults);
  state.segments.forEach((_, i) => showFaults(i));
  showOptionFaults();
  drawBars();
}

let checkTimer = null, checkSeq = 0;

function scheduleCheck() {
  clearTimeout(checkTimer);
  checkSeq++; // an answer still on its way is of what was there before this edit
  checkTimer = setTimeout(check, 250);
}

async function check() {
  clearTimeout(checkTimer);
  const seq = ++checkSeq;
  let faults = [];
  if (state.segments.length) {
    try {
      await post("/api/check", { source: state.source || null, segments: toFile(), ...options() });
    } catch (e) {
      faults = e.faults || (e.status === 400 ? [{ segment: e.segment ?? null, field: null, error: e.message }] : []);
    }
  }
  if (seq !== checkSeq) return faults.length === 0; // a later edit is being checked
  state.faults = withTyped(faults);
  state.segments.forEach((_, i) => showFaults(i));
  showOptionFaults();
  drawBars();
  document.body.dataset.checked = String(seq);
  return faults.length === 0;
}

// Narration

const voiceOf = (seg) => seg.extra.voice || (controls.voice ? controls.voice.input.value : "");

// Every length measured, by voice and text: an undo, a reload or the same words again find
// theirs without speaking them again.
const MEASURED = "_narrations";
const measures = { known: new Map(), count: 0 };
const measureKey = (voice, text) => `${voice}\n${text}`;

const recallNarrations = () => state.segments.forEach(recallNarration);

// The text or the voice changed: the length known for them, or measured in a moment.
function remeasure(seg) {
  recallNarration(seg);
  if (seg.narration == null) measureSoon(seg);
  if (seg.showLengths) seg.showLengths();
  drawNarrations();
}

function recallNarration(seg) {
  const n = measures.known.get(measureKey(voiceOf(seg), seg.voiceover));
  seg.narration = n === undefined ? null : n;
}

async function speak(seg) {
  if (!seg.voiceover.trim()) throw new Error("type the narration first");
  const text = seg.voiceover, voice = voiceOf(seg);
  const response = await post("/api/speech/preview", { text, voice });
  const seconds = parseFloat(response.headers.get("x-montavo-seconds"));
  if (Number.isFinite(seconds)) {
    measures.known.set(measureKey(voice, text), seconds);
    // Only if it is still what the segment says in that voice.
    if (seg.voiceover === text && voiceOf(seg) === voice && seg.narration !== seconds) {
      seg.narration = seconds;
      measures.count++;
      if (state.segments.includes(seg)) { drawNarrations(); markDirty(); scheduleWindows(); }
    }
  }
  return response.blob();
}

// Measured again a moment after the text or the voice changes.
function measureSoon(seg) {
  clearTimeout(seg.measureTimer);
  if (!seg.voiceover.trim()) return;
  seg.measuring = true;
  seg.measureTimer = setTimeout(async () => {
    try { await speak(seg); } catch { /* shown by the checks */ }
    seg.measuring = false;
    if (seg.showLengths) seg.showLengths();
  }, 700);
}

async function hear(seg) {
  const audio = new Audio(URL.createObjectURL(await speak(seg)));
  audio.addEventListener("ended", () => URL.revokeObjectURL(audio.src));
  await audio.play();
}

function voiceChanged() {
  state.segments.forEach((s) => {
    if (!s.extra.voice) { remeasure(s); if (s.showLengths) s.showLengths(); }
  });
}

// Voices once each, by the name of their language.

let voices = [];
let natural = new Map(); // the natural voices installed with the studio, by name
const names = (() => {
  try { return new Intl.DisplayNames([navigator.language || "en", "en"], { type: "language" }); } catch { return null; }
})();

function languageName(code) {
  try {
    const name = names && names.of(code);
    if (name && name.toLowerCase() !== code.toLowerCase()) return `${name} (${code})`;
  } catch { /* not a tag Intl knows */ }
  return code;
}

function voiceOptions() {
  const label = (v) => {
    const m = natural.get(v);
    return m ? `${v}: natural voice, ${languageName(m.language.replace("_", "-"))}` : languageName(v);
  };
  return voices.map((v) => {
    const m = natural.get(v);
    return make("option", { value: v, textContent: label(v), title: m ? `licence: ${m.licence}` : "" });
  }).sort((a, b) => a.textContent.localeCompare(b.textContent));
}

// Loading and saving the segments file

function fromFile(list) {
  if (!Array.isArray(list)) throw new Error("the segments file must hold a JSON array of segments");
  return list.map((raw) => {
    const seg = raw && typeof raw === "object" && !Array.isArray(raw) ? raw : {};
    const { start = "", end = "", voiceover = "", ...extra } = seg;
    const text = (v) => (typeof v === "number" ? String(v) : typeof v === "string" ? v : JSON.stringify(v));
    return { start: text(start), end: text(end), voiceover: typeof voiceover === "string" ? voiceover : text(voiceover), extra, narration: null };
  });
}

// What the command reads: start, end and voiceover, with the members the studio does not edit.
function toFile() {
  return state.segments.map((s) => ({ start: s.start.trim(), end: s.end.trim(), voiceover: s.voiceover, ...s.extra }));
}

async function loadText(text, name) {
  el.segmentsError.hidden = true;
  let list;
  try {
    list = fromFile(JSON.parse(text.replace(/^\uFEFF/, "")));
  } catch (e) {
    el.segmentsError.textContent = `${name} cannot be loaded: ${e.message}. Mend the file (it must be a JSON array of segments) and load it again.`;
    el.segmentsError.hidden = false;
    return;
  }
  state.segments = list;
  state.selected = list.length ? 0 : -1;
  state.faults = [];
  drawSegments();
  changed({ kind: "load" });
  say(`loaded ${list.length} segments from ${name}`);
  list.forEach(remeasure);
  await check();
}

el.load.addEventListener("change", async () => {
  const file = el.load.files[0];
  if (file) await loadText(await file.text(), file.name);
  el.load.value = "";
});
el.mediaSegments.addEventListener("change", async () => {
  const path = el.mediaSegments.value;
  if (!path) return;
  const response = await fetch(mediaPath(path));
  await loadText(await response.text(), path);
  el.mediaSegments.value = "";
});
el.save.addEventListener("click", () => {
  const blob = new Blob([JSON.stringify(toFile(), null, 2) + "\n"], { type: "application/json" });
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = "segments.json";
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
});

// Messages that belong to a state end with it.
function clearMessages() {
  el.jobError.hidden = true;
  el.segmentsError.hidden = true;
  el.frameError.hidden = true;
  state.faults = [];
  showOptionFaults();
}

function showJobError(message) {
  el.jobError.textContent = message;
  el.jobError.hidden = false;
}

// The recap's settings, a control for each option the studio serves

const controls = {};

function framingChoices(o) {
  const listed = (o && o.choices) || ["centre", "blur"];
  const pairs = listed.map((c, i) => [c, (o && o.labels && o.labels[i]) || c]);
  if (!listed.includes("x")) pairs.push(["x", "left to right…"]);
  return pairs;
}

function control(o) {
  const id = o.name.replaceAll("_", "-");
  const choices = (select, pairs) => select.replaceChildren(...pairs.map(([value, text]) => make("option", { value, textContent: text })));
  let input, read, write, box;
  if (o.widget === "framing") {
    input = make("select", { id });
    choices(input, framingChoices(o));
    const x = make("input", { id: "framing-x", type: "number", min: 0, max: 1, step: 0.05, value: 0.5, hidden: true });
    x.setAttribute("aria-label", "Horizontal position");
    input.addEventListener("change", () => { x.hidden = input.value !== "x"; });
    x.addEventListener("change", () => { schedulePreview(); changed({ kind: "option-framing-x" }); });
    box = make("span", { className: "pair" });
    box.append(input, x);
    read = () => (input.value === "x" ? `x=${x.value}` : input.value);
    write = (v) => {
      const m = /^x=(.*)$/.exec(String(v));
      if (m) { input.value = "x"; x.value = m[1]; x.hidden = false; }
      else {
        if (![...input.options].some((opt) => opt.value === v)) input.append(make("option", { value: v, textContent: v }));
        input.value = v; x.hidden = true;
      }
    };
  } else if (o.kind === "choice" || o.widget) {
    input = make("select", { id });
    const pairs = (o.choices || []).map((c, i) => [c, (o.labels || [])[i] || c]);
    if (o.widget === "voice") pairs.push([o.default, o.default]);
    choices(input, o.nullable ? [["", "none"], ...pairs] : pairs);
    input.value = o.default ?? "";
    read = () => input.value || null;
    write = (v) => {
      if (v && ![...input.options].some((opt) => opt.value === v)) input.append(make("option", { value: v, textContent: v }));
      input.value = v ?? "";
    };
  } else if (o.kind === "number" || o.kind === "integer") {
    // Text, not type=number: a number field would hide what was typed when it is not a number.
    input = make("input", { id, value: o.default ?? "", inputMode: "decimal", spellcheck: false, autocomplete: "off" });
    if (o.nullable) input.placeholder = "off";
    read = () => {
      const r = readNumber(input.value);
      return r.empty ? (o.nullable ? null : undefined) : r.error ? undefined : r.value;
    };
    write = (v) => { input.value = v ?? ""; };
  } else if (o.kind === "flag") {
    input = make("input", { id, type: "checkbox", checked: o.default });
    read = () => input.checked;
    write = (v) => { input.checked = !!v; };
  } else {
    input = make("input", { id, value: o.kind === "time" ? "" : o.default ?? "", spellcheck: false });
    if (o.kind === "time") input.placeholder = "first segment's start";
    read = () => input.value.trim() || (o.kind === "time" ? null : undefined);
    write = (v) => { input.value = v ?? ""; };
  }
  const label = make("label", { htmlFor: id, textContent: o.label || o.name, title: o.help });
  input.title = o.help + (o.unit ? ` (${o.unit})` : "");
  input.addEventListener("change", () => { schedulePreview(); changed({ kind: `option-${o.name}` }); });
  if (input.tagName === "INPUT" && input.type !== "checkbox") input.addEventListener("input", () => changed({ kind: `type-option-${o.name}` }));
  const faults = make("ul", { className: "faults", id: `${id}-faults` });
  input.setAttribute("aria-describedby", faults.id);
  if (o.kind === "number" || o.kind === "integer") input.addEventListener("input", showTypedFaults);
  el.options.append(label, box || input, faults);
  controls[o.name] = { input, read, write, option: o, initial: read(), faults, number: o.kind === "number" || o.kind === "integer" };
}

function options() {
  const chosen = {};
  for (const [name, c] of Object.entries(controls)) {
    const value = c.read();
    if (value !== undefined) chosen[name] = value;
  }
  return chosen;
}

// The settings as a project keeps them: only those changed from the defaults.
function optionValues() {
  const kept = {};
  for (const [name, c] of Object.entries(controls)) {
    const value = c.read();
    if (value !== undefined && JSON.stringify(value) !== JSON.stringify(c.initial)) kept[name] = value;
  }
  return kept;
}

function setOptionValues(values) {
  for (const [name, c] of Object.entries(controls)) {
    const v = name in values ? values[name] : c.initial;
    if (v !== undefined) c.write(v);
  }
}

// The still of the vertical frame

let previewTimer = null, previewShown = null, previewSeq = 0;

function schedulePreview() {
  clearTimeout(previewTimer);
  if (preview.running) return; // asked once it is over, where the player is given back
  previewTimer = setTimeout(previewFrame, 350);
}

function captionAt(t) {
  const seg = state.segments.find((s) => parseTime(s.start) <= t && t < parseTime(s.end))
    || state.segments[state.selected];
  return seg ? (seg.extra.caption || seg.voiceover) : "";
}

async function previewFrame() {
  if (!state.local || !el.player.paused) return;
  const o = options(), at = el.player.currentTime, seq = ++previewSeq;
  try {
    // Every setting goes with it, and the segments with their narrations' lengths: the still
    // is framed, shaped and captioned as the render, its auto window from the render's range.
    const response = await post("/api/frame", {
      ...o, source: state.source, at, caption: captionAt(at) || null,
      segments: toFile(), narrations: state.segments.map((s) => s.narration),
    });
    const url = URL.createObjectURL(await response.blob());
    if (seq !== previewSeq) { URL.revokeObjectURL(url); return; }
    if (previewShown) URL.revokeObjectURL(previewShown);
    previewShown = url;
    el.frame.src = url;
    el.frameError.hidden = true;
  } catch (e) {
    if (seq !== previewSeq) return;
    el.frameError.textContent = `no still: ${e.message}`;
    el.frameError.hidden = false;
  }
}

el.previewFrame.addEventListener("click", previewFrame);

// The recap's window over the player: for each segment, the shots of its range and the part
// of the picture each keeps, as the render frames them. A studio without /api/windows is left
// alone: nothing is drawn and nothing is said.
const windows = { answer: null, timer: null, seq: 0, missing: false };

function scheduleWindows() {
  clearTimeout(windows.timer);
  if (windows.missing) return;
  windows.timer = setTimeout(loadWindows, 500);
}

async function loadWindows() {
  if (windows.missing || !state.local || !state.segments.length) { windows.answer = null; drawCrop(); return; }
  const seq = ++windows.seq;
  try {
    const answer = await (await post("/api/windows", {
      ...options(), source: state.source, segments: toFile(),
      narrations: state.segments.map((s) => s.narration),
    })).json();
    if (seq !== windows.seq) return;
    windows.answer = answer && Array.isArray(answer.windows) ? answer : null;
  } catch (e) {
    if (seq !== windows.seq) return;
    if (e.status === 404) windows.missing = true;
    windows.answer = null; // a fault in the segments is the checks' to tell
  }
  drawCrop();
}

// The video's picture inside the element, which letterboxes it.
function shownPicture() {
  const v = el.player, w = v.clientWidth, h = v.clientHeight;
  if (!v.videoWidth || !v.videoHeight || !w || !h) return null;
  const scale = Math.min(w / v.videoWidth, h / v.videoHeight);
  const pw = v.videoWidth * scale, ph = v.videoHeight * scale;
  return { x: (w - pw) / 2, y: (h - ph) / 2, w: pw, h: ph };
}

function drawCrop() {
  const a = windows.answer, box = shownPicture(), t = el.player.currentTime;
  const place = (node, r) => {
    node.style.left = `${box.x + r.x * box.w}px`; node.style.top = `${box.y + r.y * box.h}px`;
    node.style.width = `${r.width * box.w}px`; node.style.height = `${r.height * box.h}px`;
  };
  let shot = null, win = null;
  if (a && box) {
    for (const w of a.windows) {
      const found = w && w.shots && w.shots.find((s) => s.from <= t && t < s.to);
      if (found) { shot = found; win = w; break; }
    }
  }
  el.crop.hidden = !shot;
  if (!shot) return;
  if (a.picture) place(el.cropPicture, a.picture);
  el.cropPicture.hidden = !a.picture;
  place(el.cropWindow, shot);
  el.cropWindow.firstChild.textContent = `${win.framing}${win.blur ? ", blurred behind" : ""}${shot.by ? ` · ${shot.by}` : ""}`;
}

// Followed frame by frame while playing, where the browser tells of each frame.
function followCrop() {
  drawCrop();
  if (!el.player.paused && el.player.requestVideoFrameCallback) el.player.requestVideoFrameCallback(followCrop);
}
el.player.addEventListener("play", followCrop);
el.player.addEventListener("seeked", drawCrop);
el.player.addEventListener("timeupdate", () => { if (!el.player.requestVideoFrameCallback) drawCrop(); });
el.player.addEventListener("loadedmetadata", drawCrop);
new ResizeObserver(drawCrop).observe(el.player);

// The whole recap previewed on the player: each stretch in recap order at its speed, its
// narration over it and, with captions on, its phrases drawn where the recap puts them.

const CAPTION_AT = { upper: 0.16, middle: 0.5, lower: 0.72 }; // a phrase's middle, down the frame

function previewSteps() {
  const o = options(), frame = 1 / (state.fps || 25);
  const speedOf = (v) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null);
  return state.segments.flatMap((seg, i) => {
    const start = parseTime(seg.start), end = parseTime(seg.end);
    if (!Number.isFinite(start) || !Number.isFinite(end) || !(end > start)) return [];
    const own = typeof seg.extra.caption === "string" && seg.extra.caption.trim() ? seg.extra.caption : "";
    return [{
      seg, number: i + 1, start, end, frame, narration: seg.narration,
      speed: speedOf(seg.extra.speed) || speedOf(o.speed) || 1,
      caption: o.captions ? own || seg.voiceover : "",
      upper: o.captions_case === "upper", words: o.captions_words || null,
      overflow: o.overflow || "hold",
    }];
  });
}

// Where a caption goes: inside the recap's window when one is drawn, else the picture.
function placeCaption() {
  const box = !el.crop.hidden && el.cropWindow.offsetWidth
    ? { x: el.cropWindow.offsetLeft, y: el.cropWindow.offsetTop, w: el.cropWindow.offsetWidth, h: el.cropWindow.offsetHeight }
    : shownPicture();
  if (!box) return;
  const o = options(), c = el.previewCaption;
  const at = CAPTION_AT[o.captions_position] ?? CAPTION_AT.lower;
  // No window drawn: as wide as the recap's shape would be in the picture's height.
  const [aw, ah] = String(o.aspect || "9:16").split(":").map(Number);
  const w = el.crop.hidden && aw > 0 && ah > 0 ? Math.min(box.w, (box.h * aw) / ah) : box.w;
  c.style.left = `${box.x + (box.w - w) / 2}px`;
  c.style.width = `${w}px`;
  c.style.top = `${box.y + at * box.h}px`;
  c.style.fontSize = `${Math.max(11, ((o.captions_size || 4.2) / 100) * box.h)}px`;
  c.classList.toggle("boxed", o.captions === "boxed");
}

const preview = new Preview({
  player: el.player,
  speak: async (step) => {
    const blob = await speak(step.seg);
    step.narration = step.seg.narration;
    return blob;
  },
  show: (step) => {
    // Once a segment: the status is a live region, read as it changes.
    say(`previewing segment ${step.number} of ${state.segments.length}`);
    document.body.dataset.previewing = String(step.number);
  },
  caption: (text) => {
    const c = el.previewCaption;
    if (c.textContent === text) return;
    c.replaceChildren(...(text ? [make("span", { textContent: text })] : []));
    c.hidden = !text;
    if (text) placeCaption();
  },
  ended: (stopped) => {
    el.previewRecap.setAttribute("aria-pressed", "false");
    el.previewRecap.textContent = "Preview";
    delete document.body.dataset.previewing;
    say(stopped ? "the preview is stopped" : "the preview is over");
    schedulePreview();
  },
});

el.previewRecap.addEventListener("click", () => {
  if (preview.running) { preview.stop(); return; }
  if (!el.player.getAttribute("src")) { say("open a video first"); return; }
  const steps = previewSteps();
  if (!steps.length) { say("mark a stretch first: there is nothing to preview"); return; }
  el.previewRecap.setAttribute("aria-pressed", "true");
  el.previewRecap.textContent = "Stop preview";
  preview.start(steps);
});
// Taking the player in hand ends the preview.
el.player.addEventListener("pointerdown", () => preview.stop());

// Rendering

function progressText(job) {
  const pct = Math.round((job.progress || 0) * 100);
  const stage = ["queued", "running"].includes(job.state) ? job.stage || job.state : job.state;
  const left = job.seconds_left ? `, ${Math.ceil(job.seconds_left)} s left` : "";
  return `${stage} ${pct} %${job.state === "running" ? left : ""}`;
}

function showProgress(job) {
  el.progress.value = job.progress || 0;
  el.progressText.textContent = progressText(job);
}

function showResult(job) {
  if (!job.result_url) return;
  el.result.src = job.result_url;
  el.download.href = job.result_url;
  el.resultBox.hidden = false;
}

function follow(id) {
  if (state.events) state.events.close();
  const events = new EventSource(`/api/jobs/${encodeURIComponent(id)}/events`);
  state.events = events;
  events.onmessage = (message) => {
    const job = JSON.parse(message.data);
    showProgress(job);
    jobRow(job);
    if (["done", "failed", "interrupted", "cancelled"].includes(job.state)) {
      events.close();
      state.events = null;
      state.rendering = false;
      if (job.state === "done") { showResult(job); say("the recap is ready"); }
      else {
        say(`the render ${job.state === "failed" ? "failed" : `was ${job.state}`}`);
        const message = job.error ? job.error.message : `the render was ${job.state}`;
        const n = job.error && job.error.segment;
        if (n && state.segments[n - 1]) {
          state.faults = [...state.faults, { segment: n, field: null, error: message, render: true }];
          showFaults(n - 1);
        } else showJobError(message);
      }
      showRenderWhy();
      loadJobs();
    }
  };
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED) { state.rendering = false; showRenderWhy(); }
  };
}

// The first field named by a standing fault, to be taken to.
function firstFaultyField() {
  return document.querySelector('#segments [aria-invalid="true"], #options [aria-invalid="true"], #media.bad');
}

el.render.addEventListener("click", async () => {
  // Asked again first: the faults shown may be older than the last edit.
  if (blocking().length) await check();
  if (blocking().length) {
    el.progressText.textContent = "not started";
    say("not rendered: mend what is shown in red first");
    const field = firstFaultyField();
    if (field) field.focus();
    return;
  }
  clearMessages();
  if (!state.segments.length) { showJobError("mark at least one segment first"); return; }
  state.rendering = true;
  showRenderWhy();
  el.resultBox.hidden = true;
  showProgress({ progress: 0, state: "queued" });
  await saveProject();
  try {
    const response = await post("/api/jobs", { source: state.source || null, segments: toFile(), ...options() });
    const { id } = await response.json();
    say(`job ${id.slice(0, 8)} started`);
    follow(id);
    loadJobs();
  } catch (e) {
    state.rendering = false;
    showRenderWhy();
    el.progressText.textContent = "not started";
    await check();
    if (!state.faults.length || e.status !== 400) showJobError(e.message);
    say("not rendered: mend what is shown in red first");
  }
});

// Past jobs, live from the same events as the bar

function jobRow(job, row = el.jobs.querySelector(`tr[data-id="${CSS.escape(job.id)}"]`)) {
  if (!row) return;
  const cells = row.children;
  cells[2].textContent = job.state === "running" || job.state === "queued" ? progressText(job) : job.state;
  cells[2].className = `state-${job.state}`;
  const last = cells[3];
  last.replaceChildren();
  last.className = "";
  const button = (text, act) => {
    const b = make("button", { type: "button", textContent: text, ariaLabel: `${text} job ${job.id.slice(0, 8)}` });
    b.addEventListener("click", act);
    last.append(b);
  };
  if (job.result_url) button("Play", () => showResult(job));
  button("Open", () => openJob(job.id));
  if (job.error) {
    last.append(make("span", { className: "error", textContent: job.error.message }));
  }
}

async function openJob(id) {
  if (!(await leaveFirst())) return;
  try {
    const from = await getJSON(`/api/jobs/${encodeURIComponent(id)}/project`);
    const project = await (await post("/api/projects", from)).json();
    openProject(project);
    loadProjects();
    say(`opened job ${id.slice(0, 8)} as the project "${project.name}"`);
  } catch (e) {
    say(`the job could not be opened: ${e.message}`);
  }
}

async function loadJobs() {
  let jobs = [];
  try { ({ jobs } = await getJSON("/api/jobs")); } catch { return; }
  el.jobs.replaceChildren(...jobs.map((job) => {
    const row = make("tr");
    row.dataset.id = job.id;
    for (let k = 0; k < 4; k++) row.append(make("td"));
    row.children[0].textContent = job.id.slice(0, 8);
    row.children[0].title = job.id;
    row.children[1].textContent = job.source ? job.source.split("/").pop() : "";
    row.children[1].title = job.source || "";
    jobRow(job, row);
    return row;
  }));
}

// Start

async function init() {
  const jobs = loadJobs();
  const projects = loadProjects();
  try {
    const [{ files }, { voices: listed, natural: models = [], default: voice }, { options: declared }] = await Promise.all(
      [getJSON("/api/media"), getJSON("/api/voices"), getJSON("/api/options")]);
    voices = listed;
    natural = new Map(models.map((m) => [m.name, m]));
    declared.forEach(control);
    controls.voice.input.addEventListener("change", voiceChanged);
    const option = (value, text = value) => make("option", { value, textContent: text });
    for (const f of files) {
      if (f.kind === "video") el.media.append(option(f.path));
      else if (f.kind === "audio" && controls.music) controls.music.input.append(option(f.path));
      else if (f.kind === "segments") el.mediaSegments.append(option(f.path));
    }
    if (voices.length) {
      controls.voice.input.replaceChildren(...voiceOptions());
      controls.voice.input.value = voices.includes(voice) ? voice : voices[0];
      controls.voice.initial = controls.voice.read();
    }
    say(`${files.filter((f) => f.kind === "video").length} videos in the media folder`);
  } catch (e) {
    say(`cannot reach the studio: ${e.message}`);
  }
  const wanted = new URL(location.href).searchParams.get("project");
  if (wanted) {
    try { openProject(await getJSON(`/api/projects/${encodeURIComponent(wanted)}`)); say("the project is as it was last saved"); }
    catch { openProject({ segments: [], options: {} }); say("that project is gone; this is a new one"); }
  } else {
    openProject({ segments: [], options: {} });
  }
  el.propose.disabled = el.proposeBy.disabled = !state.local;
  drawSegments();
  await jobs;
  await projects;
  performance.mark("studio-ready");
  document.body.dataset.ready = "1";
}

init();
