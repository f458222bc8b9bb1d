// Keys, as video editors have them.

import { el } from "./dom.js";
import { preview } from "./recap.js";
import { markIn, markOut, remove } from "./segments.js";
import { redo, state, undo } from "./state.js";
import { nudgeBar, split, zoom } from "./timeline.js";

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
