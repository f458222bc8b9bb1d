// What the recap keeps of the picture: the still of the vertical frame, and the recap's
// window drawn over the player.

import { el, post } from "./dom.js";
import { preview } from "./recap.js";
import { options } from "./settings.js";
import { state, toFile } from "./state.js";
import { parseTime } from "./times.js";

// The still of the vertical frame

let previewTimer = null, previewShown = null, previewSeq = 0;

export function schedulePreview() {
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
export const windows = { answer: null, timer: null, seq: 0, missing: false };

export function scheduleWindows() {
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
export function shownPicture() {
  const v = el.player, w = v.clientWidth, h = v.clientHeight;
  if (!v.videoWidth || !v.videoHeight || !w || !h) return null;
  const scale = Math.min(w / v.videoWidth, h / v.videoHeight);
  const pw = v.videoWidth * scale, ph = v.videoHeight * scale;
  return { x: (w - pw) / 2, y: (h - ph) / 2, w: pw, h: ph };
}

export function drawCrop() {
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
