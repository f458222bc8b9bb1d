// The video being edited: opened from the media folder or a URL, on the page's player.

import { drawCrop, schedulePreview, scheduleWindows, windows } from "./crop.js";
import { el, mediaPath, say } from "./dom.js";
import { preview } from "./recap.js";
import { changed, state } from "./state.js";
import { drawHead, loadTimeline } from "./timeline.js";
import { formatTime } from "./times.js";

export function closeSource() {
  preview.stop();
  state.source = ""; state.local = false; state.timeline = null; state.proposals = null; state.proposed = null;
  el.player.removeAttribute("src");
  el.player.load();
  el.media.value = ""; el.url.value = "";
  el.timelineBox.hidden = true;
  windows.answer = null;
  drawCrop();
}

export function openSource(source, local, { quiet = false } = {}) {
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
