// Rendering: the job's progress, its result, and the past jobs.

import { blocking, check, clearMessages, firstFaultyField, showFaults, showJobError, showRenderWhy } from "./checks.js";
import { el, getJSON, make, post, say } from "./dom.js";
import { leaveFirst, loadProjects, openProject, saveProject } from "./projects.js";
import { options } from "./settings.js";
import { state, toFile } from "./state.js";

function progressText(job) {
  const pct = Math.round((job.progress || 0) * 100);
  const stage = ["queued", "running"].includes(job.state) ? job.stage || job.state : job.state;
  const left = job.seconds_left ? `, ${Math.ceil(job.seconds_left)} s left` : "";
  return `${stage} ${pct} %${job.state === "running" ? left : ""}`;
}

// Heard: the stage as it changes and each quarter of the way, not each of the bar's steps; the
// end is the status line's to tell.
function tellProgress(job) {
  if (!["queued", "running"].includes(job.state)) return;
  const said = `${job.stage || job.state} ${Math.floor((job.progress || 0) * 4) * 25} %`;
  if (el.progressSaid.textContent !== said) el.progressSaid.textContent = said;
}

function showProgress(job) {
  el.progress.value = job.progress || 0;
  el.progressText.textContent = progressText(job);
  tellProgress(job);
}

function showResult(job) {
  if (!job.result_url) return;
  el.result.src = job.result_url;
  el.download.href = job.result_url;
  el.resultBox.hidden = false;
}

function follow(id) {
  if (state.events) state.events.close();
  const events = new EventSource(`/api/jobs/${encodeURIComponent(id)}/events`);
  state.events = events;
  events.onmessage = (message) => {
    const job = JSON.parse(message.data);
    showProgress(job);
    jobRow(job);
    if (["done", "failed", "interrupted", "cancelled"].includes(job.state)) {
      events.close();
      state.events = null;
      state.rendering = false;
      if (job.state === "done") { showResult(job); say("the recap is ready"); }
      else {
        say(`the render ${job.state === "failed" ? "failed" : `was ${job.state}`}`);
        const message = job.error ? job.error.message : `the render was ${job.state}`;
        const n = job.error && job.error.segment;
        if (n && state.segments[n - 1]) {
          state.faults = [...state.faults, { segment: n, field: null, error: message, render: true }];
          showFaults(n - 1);
        } else showJobError(message);
      }
      showRenderWhy();
      loadJobs();
    }
  };
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED) { state.rendering = false; showRenderWhy(); }
  };
}



el.render.addEventListener("click", async () => {
  // Asked again first: the faults shown may be older than the last edit.
  if (blocking().length) await check();
  if (blocking().length) {
    el.progressText.textContent = "not started";
    say("not rendered: mend what is shown in red first");
    const field = firstFaultyField();
    if (field) field.focus();
    return;
  }
  clearMessages();
  if (!state.segments.length) { showJobError("mark at least one segment first"); return; }
  state.rendering = true;
  showRenderWhy();
  el.resultBox.hidden = true;
  el.progressSaid.textContent = "";
  showProgress({ progress: 0, state: "queued" });
  await saveProject();
  try {
    const response = await post("/api/jobs", { source: state.source || null, segments: toFile(), ...options() });
    const { id } = await response.json();
    say(`job ${id.slice(0, 8)} started`);
    follow(id);
    loadJobs();
  } catch (e) {
    state.rendering = false;
    showRenderWhy();
    el.progressText.textContent = "not started";
    await check();
    if (!state.faults.length || e.status !== 400) showJobError(e.message);
    say("not rendered: mend what is shown in red first");
  }
});

// Past jobs, live from the same events as the bar

function jobRow(job, row = el.jobs.querySelector(`tr[data-id="${CSS.escape(job.id)}"]`)) {
  if (!row) return;
  const cells = row.children;
  cells[2].textContent = job.state === "running" || job.state === "queued" ? progressText(job) : job.state;
  cells[2].className = `state-${job.state}`;
  const last = cells[3];
  last.replaceChildren();
  last.className = "";
  const button = (text, act) => {
    const b = make("button", { type: "button", textContent: text, ariaLabel: `${text} job ${job.id.slice(0, 8)}` });
    b.addEventListener("click", act);
    last.append(b);
  };
  if (job.result_url) button("Play", () => showResult(job));
  button("Open", () => openJob(job.id));
  if (job.error) {
    last.append(make("span", { className: "error", textContent: job.error.message }));
  }
}

async function openJob(id) {
  if (!(await leaveFirst())) return;
  try {
    const from = await getJSON(`/api/jobs/${encodeURIComponent(id)}/project`);
    const project = await (await post("/api/projects", from)).json();
    openProject(project);
    loadProjects();
    say(`opened job ${id.slice(0, 8)} as the project "${project.name}"`);
  } catch (e) {
    say(`the job could not be opened: ${e.message}`);
  }
}

export async function loadJobs() {
  let jobs = [];
  try { ({ jobs } = await getJSON("/api/jobs")); } catch { return; }
  el.jobs.replaceChildren(...jobs.map((job) => {
    const row = make("tr");
    row.dataset.id = job.id;
    for (let k = 0; k < 4; k++) row.append(make("td"));
    row.children[0].textContent = job.id.slice(0, 8);
    row.children[0].title = job.id;
    row.children[1].textContent = job.source ? job.source.split("/").pop() : "";
    row.children[1].title = job.source || "";
    jobRow(job, row);
    return row;
  }));
}
