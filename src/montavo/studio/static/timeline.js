// The timeline: ruler, thumbnails, waveform, shot changes, the segments' bars and their
// narrations; a drag marks, moves or stretches a segment, S splits one.

import { segmentFaults } from "./checks.js";
import { el, make, post, say } from "./dom.js";
import { preview } from "./recap.js";
import { drawSegments, select, showSegmentTimes } from "./segments.js";
import { blank, changed, fromFile, state } from "./state.js";
import { formatTime, parseTime } from "./times.js";

// The timeline: the server's thumbnails and peaks, the segments as bars, the shot changes.

const view = { zoom: 1 };
const pxPerSecond = () => (el.timeline.clientWidth / Math.max(state.duration, 0.001)) * view.zoom;

export async function loadTimeline(source) {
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
export function drawBars() {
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
export function drawNarrations() {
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

export function drawHead() {
  if (!state.duration) return;
  el.head.style.left = `${(el.player.currentTime / state.duration) * 100}%`;
}

// Shot changes and silences' edges a mark or a dragged edge snaps to, within a few pixels.
export function snap(t) {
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
export function split() {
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
export function nudgeBar(i, e) {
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

export function zoom(by) {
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
