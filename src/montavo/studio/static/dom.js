// The page's elements, and talking to the studio.

export const $ = (sel, root = document) => root.querySelector(sel);
const token = $('meta[name="montavo-token"]').content;

export const el = {
  status: $("#status"), media: $("#media"), url: $("#url"), urlForm: $("#url-form"),
  player: $("#player"), now: $("#now"), markIn: $("#mark-in"), markOut: $("#mark-out"),
  propose: $("#propose"), proposeBy: $("#propose-by"),
  crop: $("#crop"), cropPicture: $("#crop-picture"), cropWindow: $("#crop-window"),
  previewRecap: $("#preview"), previewCaption: $("#preview-caption"),
  load: $("#load-segments"), mediaSegments: $("#media-segments"), save: $("#save-segments"),
  add: $("#add-segment"), list: $("#segments"), none: $("#no-segments"),
  segmentsError: $("#segments-error"), template: $("#segment-template"),
  options: $("#options"), optionFaults: $("#option-faults"), frame: $("#frame"),
  previewFrame: $("#preview-frame"), frameError: $("#frame-error"),
  render: $("#render"), renderWhy: $("#render-why"), progress: $("#progress"), progressText: $("#progress-text"),
  progressSaid: $("#progress-said"),
  jobError: $("#job-error"), resultBox: $("#result-box"), result: $("#result"),
  download: $("#download"), jobs: $("#jobs tbody"), projects: $("#projects"),
  newProject: $("#new-project"), projectName: $("#project-name"), saved: $("#saved"),
  undo: $("#undo"), redo: $("#redo"), showKeys: $("#show-keys"), keys: $("#keys"),
  closeKeys: $("#close-keys"),
  timelineBox: $("#timeline-box"), timeline: $("#timeline"), track: $("#track"),
  thumbs: $("#thumbs"), wave: $("#wave"), marks: $("#marks"), bars: $("#bars"), head: $("#head"),
  ruler: $("#ruler"), ghost: $("#ghost"), narrations: $("#narrations"),
  zoomIn: $("#zoom-in"), zoomOut: $("#zoom-out"), timelineNote: $("#timeline-note"),
};

// Talking to the studio

export async function post(path, body, extra = {}) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "content-type": "application/json", "x-montavo-token": token },
    body: JSON.stringify(body),
    ...extra,
  });
  if (!response.ok) {
    let answer = {};
    try { answer = await response.json(); } catch { /* not JSON */ }
    const error = new Error(answer.error || `the studio answered ${response.status}`);
    error.segment = answer.segment;
    error.faults = answer.faults;
    error.answer = answer;
    error.status = response.status;
    throw error;
  }
  return response;
}

export async function getJSON(path) {
  const response = await fetch(path);
  if (!response.ok) throw new Error(`the studio answered ${response.status}`);
  return response.json();
}

export const mediaPath = (p) => "/media/" + p.split("/").map(encodeURIComponent).join("/");
export const say = (text) => { el.status.textContent = text; };
export const make = (tag, props = {}) => Object.assign(document.createElement(tag), props);
