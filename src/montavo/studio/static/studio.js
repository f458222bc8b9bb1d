// montavo studio: the page. No build step; one module.

const $ = (sel, root = document) => root.querySelector(sel);
const token = $('meta[name="montavo-token"]').content;

const el = {
  status: $("#status"), media: $("#media"), url: $("#url"), urlForm: $("#url-form"),
  player: $("#player"), now: $("#now"), markIn: $("#mark-in"), markOut: $("#mark-out"),
  load: $("#load-segments"), mediaSegments: $("#media-segments"), save: $("#save-segments"),
  add: $("#add-segment"), list: $("#segments"), none: $("#no-segments"),
  segmentsError: $("#segments-error"), template: $("#segment-template"),
  options: $("#options"), frame: $("#frame"), previewFrame: $("#preview-frame"),
  render: $("#render"), progress: $("#progress"), progressText: $("#progress-text"),
  jobError: $("#job-error"), resultBox: $("#result-box"), result: $("#result"),
  download: $("#download"), jobs: $("#jobs tbody"),
};

// The segments as the file holds them; `narration` is the measured length of the spoken text.
const state = { source: "", local: false, segments: [], selected: -1, events: null };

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

async function post(path, body) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "content-type": "application/json", "x-montavo-token": token },
    body: JSON.stringify(body),
  });
  if (!response.ok) {
    let answer = {};
    try { answer = await response.json(); } catch { /* not JSON */ }
    const error = new Error(answer.error || `the studio answered ${response.status}`);
    error.segment = answer.segment;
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

// The source

function openSource(source, local) {
  state.source = source;
  state.local = local;
  el.player.src = local ? mediaPath(source) : source;
  el.player.load();
  say(local ? `opened ${source}` : `opened ${source} (fetched again when rendering)`);
  schedulePreview();
}

el.media.addEventListener("change", () => {
  if (el.media.value) { el.url.value = ""; openSource(el.media.value, true); }
});
el.urlForm.addEventListener("submit", (e) => {
  e.preventDefault();
  const url = el.url.value.trim();
  if (url) { el.media.value = ""; openSource(url, false); }
});
el.player.addEventListener("timeupdate", () => { el.now.textContent = formatTime(el.player.currentTime); });
el.player.addEventListener("seeked", () => { el.now.textContent = formatTime(el.player.currentTime); schedulePreview(); });
el.player.addEventListener("pause", schedulePreview);
el.player.addEventListener("error", () => {
  if (state.source) say("the browser cannot play this source here; it can still be rendered");
});

// Marking

function markIn() {
  const t = formatTime(el.player.currentTime);
  const seg = state.segments[state.selected];
  if (seg && !seg.start.trim()) {
    seg.start = t;
  } else {
    state.segments.push({ start: t, end: "", voiceover: "", extra: {}, narration: null });
    state.selected = state.segments.length - 1;
  }
  drawSegments();
}

function markOut() {
  const t = formatTime(el.player.currentTime);
  let seg = state.segments[state.selected];
  if (!seg) {
    seg = { start: "", end: "", voiceover: "", extra: {}, narration: null };
    state.segments.push(seg);
    state.selected = state.segments.length - 1;
  }
  seg.end = t;
  drawSegments();
  const box = el.list.children[state.selected];
  if (box) $(".voiceover", box).focus({ preventScroll: false });
}

el.markIn.addEventListener("click", markIn);
el.markOut.addEventListener("click", markOut);
document.addEventListener("keydown", (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const tag = e.target.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return;
  if (e.key === "i" || e.key === "I") { e.preventDefault(); markIn(); }
  else if (e.key === "o" || e.key === "O") { e.preventDefault(); markOut(); }
});

// The segments list

function lengthsText(seg) {
  const stretch = parseTime(seg.end) - parseTime(seg.start);
  const parts = [];
  if (Number.isFinite(stretch)) parts.push(`stretch ${stretch.toFixed(2)} s`);
  if (seg.narration != null) parts.push(`narration ${seg.narration.toFixed(2)} s`);
  const long = seg.narration != null && Number.isFinite(stretch) && seg.narration > stretch + 1e-3;
  if (long) parts.push("the narration is longer than the stretch");
  return { text: parts.join(" · "), long };
}

function drawSegments() {
  el.list.replaceChildren();
  state.segments.forEach((seg, i) => {
    const box = el.template.content.firstElementChild.cloneNode(true);
    box.dataset.index = i;
    box.classList.toggle("selected", i === state.selected);
    $(".num", box).textContent = `${i + 1}.`;
    const start = $(".start", box), end = $(".end", box), text = $(".voiceover", box);
    start.value = seg.start; end.value = seg.end; text.value = seg.voiceover;
    const lengths = $(".lengths", box);
    const showLengths = () => {
      const { text: shown, long } = lengthsText(seg);
      lengths.textContent = shown;
      lengths.classList.toggle("long", long);
    };
    showLengths();
    if (seg.error) {
      const p = $(".error", box);
      p.textContent = seg.error;
      p.hidden = false;
      box.classList.add("bad");
    }
    box.addEventListener("focusin", () => select(i));
    box.addEventListener("click", () => select(i));
    start.addEventListener("input", () => { seg.start = start.value; showLengths(); clearError(seg, box); });
    end.addEventListener("input", () => { seg.end = end.value; showLengths(); clearError(seg, box); });
    text.addEventListener("input", () => { seg.voiceover = text.value; seg.narration = null; showLengths(); clearError(seg, box); });
    text.addEventListener("change", () => measure(seg).then(showLengths, () => {}));
    $(".hear", box).addEventListener("click", () => hear(seg).then(showLengths, (e) => say(e.message)));
    $(".go", box).addEventListener("click", (e) => { e.stopPropagation(); playStretch(seg); });
    $(".up", box).addEventListener("click", (e) => { e.stopPropagation(); move(i, -1); });
    $(".down", box).addEventListener("click", (e) => { e.stopPropagation(); move(i, 1); });
    $(".delete", box).addEventListener("click", (e) => { e.stopPropagation(); remove(i); });
    el.list.append(box);
  });
  el.none.hidden = state.segments.length > 0;
}

function select(i) {
  if (state.selected === i) return;
  state.selected = i;
  [...el.list.children].forEach((box, k) => box.classList.toggle("selected", k === i));
  schedulePreview();
}

function clearError(seg, box) {
  if (!seg.error) return;
  seg.error = null;
  $(".error", box).hidden = true;
  box.classList.remove("bad");
}

function move(i, by) {
  const j = i + by;
  if (j < 0 || j >= state.segments.length) return;
  [state.segments[i], state.segments[j]] = [state.segments[j], state.segments[i]];
  state.selected = j;
  drawSegments();
}

function remove(i) {
  state.segments.splice(i, 1);
  state.selected = Math.min(state.selected, state.segments.length - 1);
  drawSegments();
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
  state.segments.push({ start: "", end: "", voiceover: "", extra: {}, narration: null });
  state.selected = state.segments.length - 1;
  drawSegments();
});

// Narration

const voiceOf = (seg) => seg.extra.voice || controls.voice.input.value;

async function speak(seg) {
  if (!seg.voiceover.trim()) throw new Error("type the narration first");
  const response = await post("/api/speech/preview", { text: seg.voiceover, voice: voiceOf(seg) });
  seg.narration = parseFloat(response.headers.get("x-montavo-seconds"));
  return response.blob();
}

async function measure(seg) {
  if (seg.voiceover.trim()) await speak(seg);
}

async function hear(seg) {
  const audio = new Audio(URL.createObjectURL(await speak(seg)));
  audio.addEventListener("ended", () => URL.revokeObjectURL(audio.src));
  await audio.play();
}

function voiceChanged() {
  state.segments.forEach((s) => { if (!s.extra.voice) s.narration = null; });
  drawSegments();
}

// Loading and saving the segments file

function fromFile(list) {
  if (!Array.isArray(list)) throw new Error("the segments file must hold a JSON array of segments");
  return list.map((raw) => {
    const seg = raw && typeof raw === "object" && !Array.isArray(raw) ? raw : {};
    const { start = "", end = "", voiceover = "", ...extra } = seg;
    const text = (v) => (typeof v === "number" ? String(v) : typeof v === "string" ? v : JSON.stringify(v));
    return { start: text(start), end: text(end), voiceover: typeof voiceover === "string" ? voiceover : text(voiceover), extra, narration: null, raw };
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
    el.segmentsError.textContent = `${name}: ${e.message}`;
    el.segmentsError.hidden = false;
    return;
  }
  state.segments = list;
  state.selected = list.length ? 0 : -1;
  drawSegments();
  say(`loaded ${list.length} segments from ${name}`);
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

// Showing a refusal beside its segment

function showRefusal(error) {
  if (error.segment && state.segments[error.segment - 1]) {
    state.segments[error.segment - 1].error = error.message;
    drawSegments();
    el.list.children[error.segment - 1].scrollIntoView({ block: "nearest" });
  } else {
    el.jobError.textContent = error.message;
    el.jobError.hidden = false;
  }
}

function clearRefusals() {
  state.segments.forEach((s) => { s.error = null; });
  el.jobError.hidden = true;
}

async function check() {
  clearRefusals();
  try {
    await post("/api/check", { source: state.source || null, segments: toFile(), ...options() });
    drawSegments();
    return true;
  } catch (e) {
    drawSegments();
    showRefusal(e);
    return false;
  }
}

// The recap's settings, a control for each option the studio serves

const controls = {};

function control(o) {
  const id = o.name.replaceAll("_", "-");
  const make = (tag, props = {}) => Object.assign(document.createElement(tag), props);
  const choices = (select, pairs) => select.replaceChildren(...pairs.map(([value, text]) => make("option", { value, textContent: text })));
  let input, read, box;
  if (o.widget === "framing") {
    input = make("select", { id });
    const named = o.choices.map((c, i) => [c, (o.labels || [])[i] || c]);
    choices(input, [...named, ["x", "left to right…"]]);
    const x = make("input", { id: "framing-x", type: "number", min: 0, max: 1, step: 0.05, value: 0.5, hidden: true });
    x.setAttribute("aria-label", "Horizontal position");
    input.addEventListener("change", () => { x.hidden = input.value !== "x"; });
    x.addEventListener("change", schedulePreview);
    box = make("span", { className: "pair" });
    box.append(input, x);
    read = () => (input.value === "x" ? `x=${x.value}` : input.value);
  } else if (o.kind === "choice" || o.widget) {
    input = make("select", { id });
    const pairs = (o.choices || []).map((c, i) => [c, (o.labels || [])[i] || c]);
    if (o.widget === "voice") pairs.push([o.default, o.default]);
    choices(input, o.nullable ? [["", "none"], ...pairs] : pairs);
    input.value = o.default ?? "";
    read = () => input.value || null;
  } else if (o.kind === "number" || o.kind === "integer") {
    input = make("input", { id, type: "number", step: "any", value: o.default ?? "" });
    if (o.low != null) input.min = o.low;
    if (o.high != null) input.max = o.high;
    if (o.nullable) input.placeholder = "off";
    read = () => (input.value.trim() === "" ? (o.nullable ? null : undefined) : parseFloat(input.value));
  } else if (o.kind === "flag") {
    input = make("input", { id, type: "checkbox", checked: o.default });
    read = () => input.checked;
  } else {
    input = make("input", { id, value: o.kind === "time" ? "" : o.default ?? "", spellcheck: false });
    if (o.kind === "time") input.placeholder = "first segment's start";
    read = () => input.value.trim() || (o.kind === "time" ? null : undefined);
  }
  const label = make("label", { htmlFor: id, textContent: o.label || o.name, title: o.help });
  input.title = o.help + (o.unit ? ` (${o.unit})` : "");
  input.addEventListener("change", schedulePreview);
  el.options.append(label, box || input);
  controls[o.name] = { input, read, option: o };
}

function options() {
  const chosen = {};
  for (const [name, c] of Object.entries(controls)) {
    const value = c.read();
    if (value !== undefined) chosen[name] = value;
  }
  return chosen;
}

// The still of the vertical frame

let previewTimer = null, previewShown = null;

function schedulePreview() {
  clearTimeout(previewTimer);
  previewTimer = setTimeout(previewFrame, 350);
}

function captionAt(t) {
  const seg = state.segments.find((s) => parseTime(s.start) <= t && t < parseTime(s.end))
    || state.segments[state.selected];
  return seg ? (seg.extra.caption || seg.voiceover) : "";
}

async function previewFrame() {
  if (!state.local || !el.player.paused) return;
  const o = options(), at = el.player.currentTime;
  try {
    const response = await post("/api/frame", {
      source: state.source, at, framing: o.framing, captions: o.captions,
      captions_position: o.captions_position, caption: captionAt(at) || null,
      safe_area: o.safe_area,
    });
    const url = URL.createObjectURL(await response.blob());
    if (previewShown) URL.revokeObjectURL(previewShown);
    previewShown = url;
    el.frame.src = url;
  } catch (e) {
    say(`no still: ${e.message}`);
  }
}

el.previewFrame.addEventListener("click", previewFrame);

// Rendering

function showProgress(job) {
  const pct = Math.round((job.progress || 0) * 100);
  el.progress.value = job.progress || 0;
  const stage = ["queued", "running"].includes(job.state) ? job.stage || job.state : job.state;
  const left = job.seconds_left ? `, ${Math.ceil(job.seconds_left)} s left` : "";
  el.progressText.textContent = `${stage} ${pct} %${job.state === "running" ? left : ""}`;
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
    if (["done", "failed", "interrupted", "cancelled"].includes(job.state)) {
      events.close();
      state.events = null;
      el.render.disabled = false;
      if (job.state === "done") { showResult(job); say("the recap is ready"); }
      else showRefusal({ message: job.error ? job.error.message : `the render was ${job.state}`, segment: job.error && job.error.segment });
      loadJobs();
    }
  };
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED) el.render.disabled = false;
  };
}

el.render.addEventListener("click", async () => {
  clearRefusals();
  drawSegments();
  if (!state.segments.length) { showRefusal({ message: "mark at least one segment first" }); return; }
  el.render.disabled = true;
  el.resultBox.hidden = true;
  showProgress({ progress: 0, state: "queued" });
  try {
    const response = await post("/api/jobs", { source: state.source || null, segments: toFile(), ...options() });
    const { id } = await response.json();
    say(`job ${id} started`);
    follow(id);
    loadJobs();
  } catch (e) {
    el.render.disabled = false;
    el.progressText.textContent = "not started";
    showRefusal(e);
  }
});

// Past jobs

async function loadJobs() {
  let jobs = [];
  try { ({ jobs } = await getJSON("/api/jobs")); } catch { return; }
  el.jobs.replaceChildren(...jobs.map((job) => {
    const row = document.createElement("tr");
    const cell = (text, cls) => { const td = document.createElement("td"); td.textContent = text; if (cls) td.className = cls; row.append(td); return td; };
    cell(job.id.slice(0, 8)).title = job.id;
    cell(job.source ? job.source.split("/").pop() : "");
    cell(job.state === "running" ? `${job.stage || "running"} ${Math.round(job.progress * 100)} %` : job.state, `state-${job.state}`);
    const last = cell("");
    if (job.result_url) {
      const play = document.createElement("button");
      play.type = "button";
      play.textContent = "Play";
      play.addEventListener("click", () => showResult(job));
      last.append(play);
    } else if (job.error) {
      last.textContent = job.error.message;
      last.className = "error";
    }
    return row;
  }));
}

// Start

async function init() {
  const jobs = loadJobs();
  try {
    const [{ files }, { voices, default: voice }, { options: declared }] = await Promise.all(
      [getJSON("/api/media"), getJSON("/api/voices"), getJSON("/api/options")]);
    declared.forEach(control);
    controls.voice.input.addEventListener("change", voiceChanged);
    const option = (value, text = value) => { const o = document.createElement("option"); o.value = value; o.textContent = text; return o; };
    for (const f of files) {
      if (f.kind === "video") el.media.append(option(f.path));
      else if (f.kind === "audio") controls.music.input.append(option(f.path));
      else if (f.kind === "segments") el.mediaSegments.append(option(f.path));
    }
    if (voices.length) {
      controls.voice.input.replaceChildren(...voices.map((v) => option(v)));
      controls.voice.input.value = voices.includes(voice) ? voice : voices[0];
    }
    say(`${files.filter((f) => f.kind === "video").length} videos in the media folder`);
  } catch (e) {
    say(`cannot reach the studio: ${e.message}`);
  }
  drawSegments();
  await jobs;
  performance.mark("studio-ready");
  document.body.dataset.ready = "1";
}

init();
