// The segments list: each segment's times, narration and own settings, marked with I and O,
// loaded from and saved to a segments file.

import { check, quickFaults, showFaults, showTypedFaults } from "./checks.js";
import { schedulePreview } from "./crop.js";
import { $, el, make, mediaPath, say } from "./dom.js";
import { hear, languageName, remeasure, voiceOptions, voices } from "./narration.js";
import { controls, framingChoices } from "./settings.js";
import { blank, changed, fromFile, state, toFile } from "./state.js";
import { drawBars, snap } from "./timeline.js";
import { formatTime, parseTime } from "./times.js";

// Marking

export function markIn() {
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

export function markOut() {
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

export const OWN = ["voice", "speed", "framing", "caption"];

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

export function drawSegments() {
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

export function showSegmentTimes(i) {
  const box = el.list.children[i], seg = state.segments[i];
  if (!box) return;
  $(".start", box).value = seg.start;
  $(".end", box).value = seg.end;
  seg.showLengths();
}

export function select(i) {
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

export function remove(i) {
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
