// Faults beside their fields, and why Render waits.

import { $, el, make, post } from "./dom.js";
import { OWN } from "./segments.js";
import { controls, options } from "./settings.js";
import { state, toFile } from "./state.js";
import { drawBars } from "./timeline.js";
import { parseTime } from "./times.js";

// Checks as the creator types: the time syntax at once, here, as the engine reads it; the
// rest by the studio's own checks, each fault shown beside its field until it is mended.

export function quickFaults(i) {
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

export const segmentFaults = (i) => state.faults.filter((f) => f.segment === i + 1);

// A fault is shown beside the field it names (each field's list of faults is the list whose
// data-for names it); those of no field, or of one the card has not, at the card's foot.
export function showFaults(i) {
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
export const blocking = () => state.faults.filter((f) => !f.render);

export function showRenderWhy() {
  const n = blocking().length;
  el.render.disabled = state.rendering || n > 0;
  el.renderWhy.hidden = n === 0;
  el.renderWhy.textContent = n === 0 ? ""
    : `Not ready to render: ${n === 1 ? "a fault" : `${n} faults`} to mend first, shown in red beside ${n === 1 ? "its field" : "their fields"}.`;
}

// What a number field holds: a number, nothing, or text that is not one (its own fault).
export function readNumber(text) {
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

export function showTypedFaults() {
  state.faults = withTyped(state.faults);
  state.segments.forEach((_, i) => showFaults(i));
  showOptionFaults();
  drawBars();
}

let checkTimer = null, checkSeq = 0;

export function scheduleCheck() {
  clearTimeout(checkTimer);
  checkSeq++; // an answer still on its way is of what was there before this edit
  checkTimer = setTimeout(check, 250);
}

export async function check() {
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

// Messages that belong to a state end with it.
export function clearMessages() {
  el.jobError.hidden = true;
  el.segmentsError.hidden = true;
  el.frameError.hidden = true;
  state.faults = [];
  showOptionFaults();
}

export function showJobError(message) {
  el.jobError.textContent = message;
  el.jobError.hidden = false;
}

// The first field named by a standing fault, to be taken to.
export function firstFaultyField() {
  return document.querySelector('#segments [aria-invalid="true"], #options [aria-invalid="true"], #media.bad');
}
