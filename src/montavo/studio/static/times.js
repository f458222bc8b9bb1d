// Times in the segments file's syntax, read as the engine reads them.

export function formatTime(seconds) {
  const ms = Math.max(0, Math.round(seconds * 1000));
  const h = Math.floor(ms / 3600000), m = Math.floor(ms / 60000) % 60;
  const s = Math.floor(ms / 1000) % 60, f = ms % 1000;
  const two = (n) => String(n).padStart(2, "0");
  return `${two(h)}:${two(m)}:${two(s)}.${String(f).padStart(3, "0")}`;
}

// ffmpeg's time syntax, read as the engine reads it: [-][HH:]MM:SS or whole seconds, then an
// optional fraction and unit. Minutes and seconds of a clock time stop at 59.
const TIME = /^(-?)(?:(\d{1,18}):([0-5]?\d):([0-5]?\d)|([0-5]?\d):([0-5]?\d)|(\d+))(?:\.(\d*))?(ms|us|s)?$/;

export function parseTime(text) {
  const m = TIME.exec(String(text));
  if (!m) return NaN;
  const whole = m[2] !== undefined ? +m[2] * 3600 + +m[3] * 60 + +m[4]
    : m[5] !== undefined ? +m[5] * 60 + +m[6] : +m[7];
  // Microseconds, as ffmpeg keeps them; it drops the fraction of a "us" time.
  const micro = m[9] === "us" ? 0 : +(m[8] || "").slice(0, 6).padEnd(6, "0");
  const value = (whole + micro * 1e-6) * ({ ms: 1e-3, us: 1e-6 }[m[9]] || 1);
  return m[1] ? -value : value;
}
