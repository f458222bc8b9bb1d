// Projects: saved on the studio's machine as the creator works.

import { clearMessages, scheduleCheck } from "./checks.js";
import { el, getJSON, make, post, say } from "./dom.js";
import { MEASURED, measureKey, measures, measureSoon, recallNarrations, voiceOf } from "./narration.js";
import { preview } from "./recap.js";
import { drawSegments } from "./segments.js";
import { optionValues, setOptionValues } from "./settings.js";
import { closeSource, openSource } from "./source.js";
import { fromFile, history, keepHistory, recallHistory, snapshot, state, toFile } from "./state.js";

let saveTimer = null, saving = null;

// Nothing worth a project yet: a video opened alone is not saved as one.
const worthKeeping = () => state.project || state.segments.length > 0
  || el.projectName.value.trim() !== "" || Object.keys(optionValues()).length > 0;

export function markDirty() {
  if (!worthKeeping()) return;
  state.dirty = true;
  el.saved.textContent = "unsaved";
  // Within a moment of the first change, however fast the next ones come.
  if (saveTimer === null) saveTimer = setTimeout(saveProject, 600);
}

function projectBody() {
  // The narrations' measured lengths go with the settings, the one member of a project the
  // studio keeps as the page sends it; each with the voice and text it was measured for.
  const heard = state.segments.map((s) => (s.narration == null ? null : [voiceOf(s), s.voiceover, s.narration]));
  return {
    name: el.projectName.value.trim() || null, source: state.source || null,
    segments: toFile(), options: { ...optionValues(), [MEASURED]: heard },
    revision: state.project ? state.project.revision : undefined,
  };
}

export async function saveProject({ keepalive = false } = {}) {
  clearTimeout(saveTimer);
  saveTimer = null;
  if (!state.dirty) return;
  if (saving) { await saving.catch(() => {}); if (!state.dirty) return; }
  const body = projectBody(), sent = history.current, heard = measures.count;
  const path = state.project ? `/api/projects/${state.project.id}` : "/api/projects";
  saving = post(path, body, keepalive ? { keepalive: true } : {}).then((r) => r.json());
  try {
    const project = await saving;
    const fresh = !state.project;
    state.project = { id: project.id, revision: project.revision };
    if (fresh) {
      const url = new URL(location.href);
      url.searchParams.set("project", project.id);
      window.history.replaceState(null, "", url);
      keepHistory();
    }
    loadProjects();
    if (history.current === sent && heard === measures.count && el.projectName.value.trim() === (body.name || "")) {
      state.dirty = false;
      el.saved.textContent = "saved";
    } else {
      markDirty();
    }
  } catch (e) {
    el.saved.textContent = "not saved";
    say(`the project could not be saved: ${e.message}`);
  } finally {
    saving = null;
  }
}

el.projectName.addEventListener("input", markDirty);

window.addEventListener("beforeunload", (e) => {
  if (!state.dirty) return;
  saveProject({ keepalive: true });
  e.preventDefault();
  e.returnValue = "";
});

export async function openProject(project) {
  preview.stop();
  state.project = project.id ? { id: project.id, revision: project.revision } : null;
  el.projectName.value = project.name && project.name !== "untitled" ? project.name : "";
  setOptionValues(project.options || {});
  const heard = project.options && project.options[MEASURED];
  if (Array.isArray(heard)) {
    for (const h of heard) if (Array.isArray(h) && h.length === 3 && Number.isFinite(h[2])) measures.known.set(measureKey(h[0], h[1]), h[2]);
  }
  const source = project.source || "";
  if (source) {
    const local = !/^https?:\/\//i.test(source);
    if (local) { el.media.value = source; el.url.value = ""; } else { el.media.value = ""; el.url.value = source; }
    openSource(source, local, { quiet: true });
  } else {
    closeSource();
  }
  state.segments = fromFile(project.segments || []);
  state.selected = state.segments.length ? 0 : -1;
  recallNarrations();
  history.done = []; history.undone = []; history.current = snapshot();
  recallHistory();
  el.undo.disabled = history.done.length === 0;
  el.redo.disabled = history.undone.length === 0;
  clearMessages();
  drawSegments();
  // Lengths a project did not keep (one made before they were kept, or from a job).
  state.segments.forEach((seg) => { if (seg.narration == null) measureSoon(seg); });
  state.dirty = false;
  el.saved.textContent = state.project ? "saved" : "";
  const url = new URL(location.href);
  if (state.project) url.searchParams.set("project", state.project.id);
  else url.searchParams.delete("project");
  window.history.replaceState(null, "", url);
  scheduleCheck();
}

export async function leaveFirst() {
  if (state.dirty) await saveProject();
  return !state.dirty || confirm("This project's last changes are not saved. Leave it anyway?");
}

export async function loadProjects() {
  let projects = [];
  try { ({ projects } = await getJSON("/api/projects")); } catch { return; }
  el.projects.replaceChildren(...projects.slice(0, 50).map((p) => {
    const li = make("li");
    const when = p.saved ? new Date(p.saved * 1000).toLocaleString() : "";
    li.append(make("span", { className: "name", textContent: p.name || "untitled", title: p.source || "" }),
      make("span", { className: "hint", textContent: ` ${p.segments} segments · ${when}` }));
    if (state.project && state.project.id === p.id) li.classList.add("current");
    const named = p.name || "untitled";
    const open = make("button", { type: "button", textContent: "Open", ariaLabel: `Open ${named}` });
    open.addEventListener("click", async () => {
      if (!(await leaveFirst())) return;
      try { openProject(await getJSON(`/api/projects/${p.id}`)); say(`opened the project ${p.name}`); loadProjects(); }
      catch (e) { say(`the project could not be opened: ${e.message}`); }
    });
    const copy = make("button", { type: "button", textContent: "Duplicate", ariaLabel: `Duplicate ${named}` });
    copy.addEventListener("click", async () => {
      if (!(await leaveFirst())) return;
      try {
        const dup = await (await post(`/api/projects/${p.id}/duplicate`, {})).json();
        openProject(dup); say(`a copy: ${dup.name}`); loadProjects();
      } catch (e) { say(`the project could not be copied: ${e.message}`); }
    });
    const drop = make("button", { type: "button", textContent: "Delete", ariaLabel: `Delete ${named}` });
    drop.addEventListener("click", async () => {
      if (!confirm(`Delete the project "${p.name || "untitled"}"? This cannot be undone.`)) return;
      try {
        await post(`/api/projects/${p.id}/delete`, {});
        if (state.project && state.project.id === p.id) { state.dirty = false; openProject({ segments: [], options: {} }); }
        say(`the project ${p.name || "untitled"} is deleted`);
      } catch (e) { say(`the project could not be deleted: ${e.message}`); }
      loadProjects();
    });
    li.append(make("span", { className: "buttons" }));
    li.lastChild.append(open, copy, drop);
    return li;
  }));
}

el.newProject.addEventListener("click", async () => {
  if (!(await leaveFirst())) return;
  openProject({ segments: [], options: {} });
  loadProjects();
  say("a new project");
});
