// montavo studio: the page. ES modules, no build step: this one starts the page, the others
// each hold one part of it and are preloaded with it by index.html.

import { el, getJSON, make, say } from "./dom.js";
import { loadJobs } from "./jobs.js";
import { setVoices, voiceChanged, voiceOptions, voices } from "./narration.js";
import { loadProjects, openProject } from "./projects.js";
import { drawSegments } from "./segments.js";
import { control, controls } from "./settings.js";
import { state } from "./state.js";
// Parts of the page that only listen: loaded for their handlers.
import "./crop.js";
import "./keys.js";
import "./recap.js";
import "./source.js";
import "./timeline.js";

// The segments file's times, for callers that import the page's module.
export { formatTime, parseTime } from "./times.js";

async function init() {
  const jobs = loadJobs();
  const projects = loadProjects();
  try {
    const [{ files }, { voices: listed, natural: models = [], default: voice }, { options: declared }] = await Promise.all(
      [getJSON("/api/media"), getJSON("/api/voices"), getJSON("/api/options")]);
    setVoices(listed, models);
    declared.forEach(control);
    controls.voice.input.addEventListener("change", voiceChanged);
    const option = (value, text = value) => make("option", { value, textContent: text });
    for (const f of files) {
      if (f.kind === "video") el.media.append(option(f.path));
      else if (f.kind === "audio" && controls.music) controls.music.input.append(option(f.path));
      else if (f.kind === "segments") el.mediaSegments.append(option(f.path));
    }
    if (voices.length) {
      controls.voice.input.replaceChildren(...voiceOptions());
      controls.voice.input.value = voices.includes(voice) ? voice : voices[0];
      controls.voice.initial = controls.voice.read();
    }
    say(`${files.filter((f) => f.kind === "video").length} videos in the media folder`);
  } catch (e) {
    say(`cannot reach the studio: ${e.message}`);
  }
  const wanted = new URL(location.href).searchParams.get("project");
  if (wanted) {
    try { openProject(await getJSON(`/api/projects/${encodeURIComponent(wanted)}`)); say("the project is as it was last saved"); }
    catch { openProject({ segments: [], options: {} }); say("that project is gone; this is a new one"); }
  } else {
    openProject({ segments: [], options: {} });
  }
  el.propose.disabled = el.proposeBy.disabled = !state.local;
  drawSegments();
  await jobs;
  await projects;
  performance.mark("studio-ready");
  document.body.dataset.ready = "1";
}

init();
