// The segments being edited, their undo history, and the segments file's form of them.

import { scheduleCheck } from "./checks.js";
import { scheduleWindows } from "./crop.js";
import { el, say } from "./dom.js";
import { recallNarrations } from "./narration.js";
import { markDirty } from "./projects.js";
import { preview } from "./recap.js";
import { drawSegments } from "./segments.js";
import { optionValues, setOptionValues } from "./settings.js";
import { drawBars } from "./timeline.js";

// The segments as the file holds them (`extra` is every other member, a segment's own
// settings among them); `narration` is the measured length of the spoken text, `faults` the
// checks' findings by field.
export const state = {
  source: "", local: false, segments: [], selected: -1, events: null,
  project: null, dirty: false, fps: 25, duration: 0, timeline: null, proposals: null,
  faults: [], rendering: false,
};

export const blank = () => ({ start: "", end: "", voiceover: "", extra: {}, narration: null });

// Undo and redo: each edit leaves a snapshot of the segments and settings. Typing into one
// field is one edit until the typing pauses.

export const history = { done: [], undone: [], last: null, at: 0 };

export function snapshot() {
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

export function keepHistory() {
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

export function recallHistory() {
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
export function changed({ kind = "edit", undoable = true } = {}) {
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

export function undo() {
  if (!history.done.length) return;
  history.undone.push(history.current);
  history.current = history.done.pop();
  history.last = null;
  restore(history.current);
  keepHistorySoon();
  say("undone");
}

export function redo() {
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

// Loading and saving the segments file

export function fromFile(list) {
  if (!Array.isArray(list)) throw new Error("the segments file must hold a JSON array of segments");
  return list.map((raw) => {
    const seg = raw && typeof raw === "object" && !Array.isArray(raw) ? raw : {};
    const { start = "", end = "", voiceover = "", ...extra } = seg;
    const text = (v) => (typeof v === "number" ? String(v) : typeof v === "string" ? v : JSON.stringify(v));
    return { start: text(start), end: text(end), voiceover: typeof voiceover === "string" ? voiceover : text(voiceover), extra, narration: null };
  });
}

// What the command reads: start, end and voiceover, with the members the studio does not edit.
export function toFile() {
  return state.segments.map((s) => ({ start: s.start.trim(), end: s.end.trim(), voiceover: s.voiceover, ...s.extra }));
}
