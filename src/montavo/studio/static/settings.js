// The recap's settings, a control for each option the studio serves.

import { readNumber, showTypedFaults } from "./checks.js";
import { schedulePreview } from "./crop.js";
import { el, make } from "./dom.js";
import { changed } from "./state.js";

export const controls = {};

export function framingChoices(o) {
  const listed = (o && o.choices) || ["centre", "blur"];
  const pairs = listed.map((c, i) => [c, (o && o.labels && o.labels[i]) || c]);
  if (!listed.includes("x")) pairs.push(["x", "left to right…"]);
  return pairs;
}

export function control(o) {
  const id = o.name.replaceAll("_", "-");
  const choices = (select, pairs) => select.replaceChildren(...pairs.map(([value, text]) => make("option", { value, textContent: text })));
  let input, read, write, box;
  if (o.widget === "framing") {
    input = make("select", { id });
    choices(input, framingChoices(o));
    const x = make("input", { id: "framing-x", type: "number", min: 0, max: 1, step: 0.05, value: 0.5, hidden: true });
    x.setAttribute("aria-label", "Horizontal position");
    input.addEventListener("change", () => { x.hidden = input.value !== "x"; });
    x.addEventListener("change", () => { schedulePreview(); changed({ kind: "option-framing-x" }); });
    box = make("span", { className: "pair" });
    box.append(input, x);
    read = () => (input.value === "x" ? `x=${x.value}` : input.value);
    write = (v) => {
      const m = /^x=(.*)$/.exec(String(v));
      if (m) { input.value = "x"; x.value = m[1]; x.hidden = false; }
      else {
        if (![...input.options].some((opt) => opt.value === v)) input.append(make("option", { value: v, textContent: v }));
        input.value = v; x.hidden = true;
      }
    };
  } else if (o.kind === "choice" || o.widget) {
    input = make("select", { id });
    const pairs = (o.choices || []).map((c, i) => [c, (o.labels || [])[i] || c]);
    if (o.widget === "voice") pairs.push([o.default, o.default]);
    choices(input, o.nullable ? [["", "none"], ...pairs] : pairs);
    input.value = o.default ?? "";
    read = () => input.value || null;
    write = (v) => {
      if (v && ![...input.options].some((opt) => opt.value === v)) input.append(make("option", { value: v, textContent: v }));
      input.value = v ?? "";
    };
  } else if (o.kind === "number" || o.kind === "integer") {
    // Text, not type=number: a number field would hide what was typed when it is not a number.
    input = make("input", { id, value: o.default ?? "", inputMode: "decimal", spellcheck: false, autocomplete: "off" });
    if (o.nullable) input.placeholder = "off";
    read = () => {
      const r = readNumber(input.value);
      return r.empty ? (o.nullable ? null : undefined) : r.error ? undefined : r.value;
    };
    write = (v) => { input.value = v ?? ""; };
  } else if (o.kind === "flag") {
    input = make("input", { id, type: "checkbox", checked: o.default });
    read = () => input.checked;
    write = (v) => { input.checked = !!v; };
  } else {
    input = make("input", { id, value: o.kind === "time" ? "" : o.default ?? "", spellcheck: false });
    if (o.kind === "time") input.placeholder = "first segment's start";
    read = () => input.value.trim() || (o.kind === "time" ? null : undefined);
    write = (v) => { input.value = v ?? ""; };
  }
  const label = make("label", { htmlFor: id, textContent: o.label || o.name, title: o.help });
  input.title = o.help + (o.unit ? ` (${o.unit})` : "");
  input.addEventListener("change", () => { schedulePreview(); changed({ kind: `option-${o.name}` }); });
  if (input.tagName === "INPUT" && input.type !== "checkbox") input.addEventListener("input", () => changed({ kind: `type-option-${o.name}` }));
  const faults = make("ul", { className: "faults", id: `${id}-faults` });
  input.setAttribute("aria-describedby", faults.id);
  if (o.kind === "number" || o.kind === "integer") input.addEventListener("input", showTypedFaults);
  el.options.append(label, box || input, faults);
  controls[o.name] = { input, read, write, option: o, initial: read(), faults, number: o.kind === "number" || o.kind === "integer" };
}

export function options() {
  const chosen = {};
  for (const [name, c] of Object.entries(controls)) {
    const value = c.read();
    if (value !== undefined) chosen[name] = value;
  }
  return chosen;
}

// The settings as a project keeps them: only those changed from the defaults.
export function optionValues() {
  const kept = {};
  for (const [name, c] of Object.entries(controls)) {
    const value = c.read();
    if (value !== undefined && JSON.stringify(value) !== JSON.stringify(c.initial)) kept[name] = value;
  }
  return kept;
}

export function setOptionValues(values) {
  for (const [name, c] of Object.entries(controls)) {
    const v = name in values ? values[name] : c.initial;
    if (v !== undefined) c.write(v);
  }
}
