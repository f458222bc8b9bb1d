// The narrations spoken and measured, and the voices they are spoken in.

import { scheduleWindows } from "./crop.js";
import { make, post } from "./dom.js";
import { markDirty } from "./projects.js";
import { controls } from "./settings.js";
import { state } from "./state.js";
import { drawNarrations } from "./timeline.js";

export const voiceOf = (seg) => seg.extra.voice || (controls.voice ? controls.voice.input.value : "");

// Every length measured, by voice and text: an undo, a reload or the same words again find
// theirs without speaking them again.
export const MEASURED = "_narrations";
export const measures = { known: new Map(), count: 0 };
export const measureKey = (voice, text) => `${voice}\n${text}`;

export const recallNarrations = () => state.segments.forEach(recallNarration);

// The text or the voice changed: the length known for them, or measured in a moment.
export function remeasure(seg) {
  recallNarration(seg);
  if (seg.narration == null) measureSoon(seg);
  if (seg.showLengths) seg.showLengths();
  drawNarrations();
}

function recallNarration(seg) {
  const n = measures.known.get(measureKey(voiceOf(seg), seg.voiceover));
  seg.narration = n === undefined ? null : n;
}

export async function speak(seg) {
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
export function measureSoon(seg) {
  clearTimeout(seg.measureTimer);
  if (!seg.voiceover.trim()) return;
  seg.measuring = true;
  seg.measureTimer = setTimeout(async () => {
    try { await speak(seg); } catch { /* shown by the checks */ }
    seg.measuring = false;
    if (seg.showLengths) seg.showLengths();
  }, 700);
}

export async function hear(seg) {
  const audio = new Audio(URL.createObjectURL(await speak(seg)));
  audio.addEventListener("ended", () => URL.revokeObjectURL(audio.src));
  await audio.play();
}

export function voiceChanged() {
  state.segments.forEach((s) => {
    if (!s.extra.voice) { remeasure(s); if (s.showLengths) s.showLengths(); }
  });
}

// Voices once each, by the name of their language.

export let voices = [];
let natural = new Map(); // the natural voices installed with the studio, by name

// The voices the studio has, as it lists them.
export function setVoices(listed, models) {
  voices = listed;
  natural = new Map(models.map((m) => [m.name, m]));
}
const names = (() => {
  try { return new Intl.DisplayNames([navigator.language || "en", "en"], { type: "language" }); } catch { return null; }
})();

export function languageName(code) {
  try {
    const name = names && names.of(code);
    if (name && name.toLowerCase() !== code.toLowerCase()) return `${name} (${code})`;
  } catch { /* not a tag Intl knows */ }
  return code;
}

export function voiceOptions() {
  const label = (v) => {
    const m = natural.get(v);
    return m ? `${v}: natural voice, ${languageName(m.language.replace("_", "-"))}` : languageName(v);
  };
  return voices.map((v) => {
    const m = natural.get(v);
    return make("option", { value: v, textContent: label(v), title: m ? `licence: ${m.licence}` : "" });
  }).sort((a, b) => a.textContent.localeCompare(b.textContent));
}
