// The recap's preview on the page's player (its playing is preview.js's).

import { schedulePreview, shownPicture } from "./crop.js";
import { el, make, say } from "./dom.js";
import { speak } from "./narration.js";
import { Preview } from "./preview.js";
import { options } from "./settings.js";
import { state } from "./state.js";
import { parseTime } from "./times.js";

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

export const preview = new Preview({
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
