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

// Plays `steps` ({start, end, speed, frame, caption, upper, words, narration, overflow}) one
// after another. `speak(step)` resolves to the narration's audio (a Blob) or null;
// `show(step, index)` and `caption(text)` tell the page what plays, `ended(stopped)` that it is
// over. The first narration is asked for first, the others one after another while the
// stretches play, so only the first is waited for.
export class Preview {
  constructor({ player, speak, show = () => {}, caption = () => {}, ended = () => {} }) {
    Object.assign(this, { player, speak, show, caption, ended });
    this.run = null;
    this.audio = null;
    this.frame = 0;
  }

  get running() { return this.run !== null; }

  async start(steps) {
    this.stop();
    if (!steps.length) return;
    const { player } = this;
    // The player as the creator left it, given back when the preview ends however it ends.
    const run = (this.run = { kept: { at: player.currentTime, muted: player.muted, rate: player.playbackRate } });
    const asked = [];
    const ask = (i) => {
      if (!asked[i]) {
        const before = i > 0 ? ask(i - 1) : Promise.resolve();
        asked[i] = before.then(() => (this.run === run ? this.speak(steps[i]) : null)).catch(() => null);
      }
      return asked[i];
    };
    for (let i = 0; i < steps.length && this.run === run; i++) {
      const blob = await ask(i);
      if (i + 1 < steps.length) ask(steps.length - 1); // the rest, in turn, while this plays
      if (this.run !== run) return;
      await this.play(steps[i], i, blob, run);
    }
    if (this.run === run) this.finish(false);
  }

  stop() {
    if (this.run) this.finish(true);
  }

  finish(stopped) {
    const { player } = this, { kept } = this.run;
    this.run = null;
    cancelAnimationFrame(this.frame);
    if (this.audio) { this.audio.pause(); URL.revokeObjectURL(this.audio.src); this.audio = null; }
    player.pause();
    player.muted = kept.muted;
    player.playbackRate = kept.rate;
    player.currentTime = kept.at;
    this.caption("");
    this.ended(stopped);
  }

  // One stretch: the picture from its start at its speed, held on its last frame while the
  // narration goes on past it, as the render holds it (cut short or run on into the video
  // when the recap says so).
  play(step, index, blob, run) {
    const { player } = this;
    return new Promise((done) => {
      const speed = Math.min(16, Math.max(0.0625, step.speed || 1));
      player.muted = true;
      player.currentTime = step.start;
      player.playbackRate = speed;
      this.show(step, index);
      let audio = blob ? new Audio(URL.createObjectURL(blob)) : null;
      this.audio = audio;
      // Source seconds since the stretch began, by the page's clock: the captions' time where
      // there is no audio to tell it, and the bound of a stretch whatever the audio does.
      const began = performance.now();
      const elapsed = () => ((performance.now() - began) / 1000) * speed;
      const latest = Math.max(step.end - step.start, step.narration || 0) + 3 * speed;
      const timed = (seconds) => phrases(step.caption, seconds, step.words || WORDS);
      // Timed by the measured length until the audio tells its own; with none, across the stretch.
      let cues = timed(audio ? step.narration : step.end - step.start);
      let spoken = !audio, held = false, ranOn = false, last = began, gap = 1 / 60;
      const end = () => {
        cancelAnimationFrame(this.frame);
        if (audio) { audio.pause(); URL.revokeObjectURL(audio.src); }
        if (this.audio === audio) this.audio = null;
        done();
      };
      // Audio the browser will not play is timed by the clock instead, for its measured length.
      const unplayable = () => {
        if (!audio) return;
        URL.revokeObjectURL(audio.src);
        if (this.audio === audio) this.audio = null;
        audio = null;
        spoken = !(step.narration > elapsed());
      };
      if (audio) {
        audio.preservesPitch = true;
        audio.playbackRate = speed;
        audio.addEventListener("loadedmetadata", () => {
          if (Number.isFinite(audio.duration) && audio.duration > 0) cues = timed(audio.duration);
        });
        audio.addEventListener("ended", () => { spoken = true; });
        audio.addEventListener("error", unplayable);
        const a = audio;
        a.play().catch(() => { if (audio === a) unplayable(); });
      }
      player.play().catch(() => {});
      const tick = (now) => {
        if (this.run !== run) { end(); return; }
        gap = Math.min(0.1, Math.max(1 / 240, (now - last) / 1000));
        last = now;
        if (!audio && !spoken && elapsed() >= (step.narration || 0)) spoken = true;
        // Paused a tick early rather than a tick late: the next would be past the stretch.
        const next = player.currentTime + (player.paused ? 0 : gap * speed);
        const past = next >= step.end - step.frame / 2;
        if (past && step.overflow === "extend" && !spoken) ranOn = true;
        if (!held && (player.ended || (past && !(ranOn && !spoken)))) {
          // Held on the stretch's last frame, not whichever one the pause lands on.
          player.pause();
          if (!player.ended && !ranOn) player.currentTime = Math.max(step.start, step.end - step.frame / 2);
          held = true;
        }
        if (held && step.overflow === "cut") spoken = true;
        const t = audio ? (spoken ? Infinity : audio.currentTime) : elapsed();
        const cue = cues.find((c) => c.start <= t && t < c.end);
        this.caption(cue && !(held && spoken) ? (step.upper ? cue.text.toUpperCase() : cue.text) : "");
        if ((held && spoken) || elapsed() > latest) { end(); return; }
        this.frame = requestAnimationFrame(tick);
      };
      this.frame = requestAnimationFrame(tick);
    });
  }
}
