// montavo studio: the whole recap previewed before it is rendered. The stretches play in
// recap order on the page's own player at the recap's speed, each narration's speech over it
// and its captions drawn over the picture. An approximation: the captions' phrases are timed
// by their length in characters across the narration (the render times them by the voice's
// own words), and the picture is the source's, not the framed one.

const WORDS = 5; // words a phrase at most, when the recap does not say

// The captions of one narration: phrases of at most `most` words, each lasting its share of
// the narration by its characters. Exported for the tests' sake.
export function phrases(text, seconds, most = WORDS) {
  const words = String(text || "").trim().split(/\s+/).filter(Boolean);
  if (!words.length || !(seconds > 0)) return [];
  const out = [];
  for (let i = 0; i < words.length; i += most) out.push(words.slice(i, i + most).join(" "));
  const total = out.reduce((n, p) => n + p.length, 0);
  let at = 0;
  return out.map((p) => {
    const start = at;
    at += (p.length / total) * seconds;
    return { text: p, start, end: at };
  });
}

// Plays `steps` ({start, end, speed, text, caption, upper}) one after another. `speak(step)`
// resolves to the narration's audio (a Blob) or null; `show(step, index)` and `caption(text)`
// tell the page what plays. The next narration is fetched while one plays, so only the first
// waits.
export class Preview {
  constructor({ player, speak, show = () => {}, caption = () => {}, ended = () => {}, words = WORDS }) {
    Object.assign(this, { player, speak, show, caption, ended, words });
    this.running = false;
    this.audio = null;
    this.frame = 0;
  }

  async start(steps) {
    this.stop();
    if (!steps.length) return;
    const run = (this.run = {});
    this.running = true;
    const kept = { muted: this.player.muted, rate: this.player.playbackRate };
    const fetched = steps.map(() => null);
    const fetch = (i) => (fetched[i] ||= Promise.resolve(this.speak(steps[i])).catch(() => null));
    try {
      for (let i = 0; i < steps.length && this.run === run; i++) {
        const blob = await fetch(i);
        if (i + 1 < steps.length) fetch(i + 1);
        if (this.run !== run) break;
        await this.play(steps[i], i, blob, run);
      }
    } finally {
      if (this.run === run) {
        this.player.pause();
        this.player.muted = kept.muted;
        this.player.playbackRate = kept.rate;
        this.caption("");
        this.running = false;
        this.run = null;
        this.ended();
      }
    }
  }

  stop() {
    if (!this.run) return;
    this.run = null;
    this.running = false;
    cancelAnimationFrame(this.frame);
    if (this.audio) { this.audio.pause(); URL.revokeObjectURL(this.audio.src); this.audio = null; }
    this.player.pause();
    this.caption("");
    this.ended();
  }

  // One stretch: the picture from its start at its speed, held on its last frame while the
  // narration goes on past it, as the render holds it.
  play(step, index, blob, run) {
    const { player } = this;
    return new Promise((done) => {
      this.show(step, index);
      player.muted = true;
      player.currentTime = step.start;
      player.playbackRate = Math.min(16, Math.max(0.0625, step.speed || 1));
      const audio = blob ? new Audio(URL.createObjectURL(blob)) : null;
      this.audio = audio;
      let spoken = !audio, shown = false;
      const said = phrases(step.caption, 0);
      let cues = said;
      const began = performance.now();
      const finish = () => {
        cancelAnimationFrame(this.frame);
        if (audio) { audio.pause(); URL.revokeObjectURL(audio.src); }
        if (this.audio === audio) this.audio = null;
        done();
      };
      if (audio) {
        audio.addEventListener("loadedmetadata", () => {
          cues = phrases(step.caption, audio.duration, this.words);
        });
        audio.addEventListener("ended", () => { spoken = true; });
        audio.addEventListener("error", () => { spoken = true; });
        audio.play().catch(() => { spoken = true; });
      }
      player.play().catch(() => {});
      const tick = () => {
        if (this.run !== run) { finish(); return; }
        if (player.currentTime >= step.end - 0.02) {
          player.pause();
          shown = true;
        }
        const t = audio ? audio.currentTime : (performance.now() - began) / 1000;
        const cue = cues.find((c) => c.start <= t && t < c.end);
        this.caption(cue ? (step.upper ? cue.text.toUpperCase() : cue.text) : "");
        if (shown && spoken) { finish(); return; }
        this.frame = requestAnimationFrame(tick);
      };
      this.frame = requestAnimationFrame(tick);
    });
  }
}
