// One photograph: its facts in the bar, its boxes over it and in the list
// beside it, the selected box, and the way to another photograph.

import {$, element, say} from "./dom.js";
import {showProgress} from "./progress.js";
import {call} from "./server.js";
import {colourOf, lastLabel} from "./site.js";
import {boxById, boxes, page, truthLabel} from "./state.js";
import {drawBoxes, fit} from "./stage.js";
import {scoreText} from "./text.js";

function listBoxes() {
  const list = $("boxes");
  list.replaceChildren();
  for (const box of boxes()) {
    const item = element("li", {"data-id": String(box.id), "data-verdict": box.verdict});
    if (box.id === page.selected) item.classList.add("selected");
    const swatch = element("span", {"class": "swatch"});
    swatch.style.background = colourOf(truthLabel(box));
    item.append(swatch);
    const what = truthLabel(box) + " " + (box.origin === "added" ? "added" : scoreText(box))
      + (box.earlier ? " (earlier)" : "");
    item.append(element("span", {"class": "what"}, what));
    item.append(element("span", {"class": "verdict"}, box.verdict
      + (box.reviewer ? " by " + box.reviewer : "")));
    item.addEventListener("click", () => select(box.id));
    list.append(item);
  }
}

function showPhotographFacts() {
  const photograph = page.photograph.photograph;
  $("photograph-name").textContent = photograph.name;
  document.title = photograph.name + " \u2014 Talvaro review";
  const state = $("photograph-state");
  state.textContent = photograph.status === "failed" ? "failed" : photograph.state
    + (photograph.done_by ? " (" + photograph.done_by + ")" : "");
  state.dataset.state = photograph.state;
  state.dataset.status = photograph.status;
  const notes = [];
  if (photograph.failure) notes.push("failed: " + photograph.failure);
  if (photograph.damaged) notes.push("damaged: " + photograph.damaged);
  $("photograph-note").textContent = notes.join("; ");
  $("previous-button").disabled = page.photograph.previous === null;
  $("next-button").disabled = page.photograph.next === null;
  $("done-button").hidden = photograph.state === "done";
  $("reopen-button").hidden = photograph.state !== "done";
  $("photograph-view").dataset.id = String(photograph.id);
  $("photograph-view").dataset.state = photograph.state;
}

export function showBoxes() {
  drawBoxes();
  listBoxes();
  showPhotographFacts();
}

export function select(id) {
  page.selected = id;
  drawBoxes();
  listBoxes();
}

// The next undecided box after the selected one (wrapping), or null.
export function nextUndecided() {
  const all = boxes();
  if (!all.length) return null;
  const start = Math.max(all.findIndex((box) => box.id === page.selected), -1);
  for (let step = 1; step <= all.length; step++) {
    const box = all[(start + step) % all.length];
    if (box.verdict === "undecided") return box.id;
  }
  return null;
}

export function stepBox(direction) {
  const all = boxes();
  if (!all.length) return;
  const index = all.findIndex((box) => box.id === page.selected);
  const next = index < 0 ? (direction > 0 ? 0 : all.length - 1) : (index + direction + all.length) % all.length;
  select(all[next].id);
}

// Shows the photograph of that id as the server has it now, with the box
// `selectBox` selected (by default the first undecided one); false when it
// is not shown (refused, or another was asked for meanwhile).
export async function openPhotograph(id, selectBox = undefined) {
  const serial = ++page.loadSerial;
  let answer;
  try {
    answer = await call("GET", "/api/photographs/" + id);
  } catch (error) {
    say(error.status === 404 ? "no photograph " + id + " in this site" : error.message, "error");
    return false;
  }
  if (serial !== page.loadSerial) return false;
  const same = page.photograph && page.photograph.photograph.id === answer.photograph.id;
  page.photograph = answer;
  showProgress(answer.progress);
  if (!same) {
    page.drawing = false;
    showMode();
    const image = $("image");
    const facts = answer.photograph;
    image.onload = () => {
      page.size = {width: facts.width || image.naturalWidth, height: facts.height || image.naturalHeight};
      fit();
    };
    page.size = {width: facts.width || 1, height: facts.height || 1};
    image.removeAttribute("src");
    if (facts.status !== "failed") image.src = facts.image;
    fit();
  }
  if (selectBox !== undefined && boxById(selectBox)) page.selected = selectBox;
  else if (!same || !boxById(page.selected)) {
    page.selected = null;
    page.selected = nextUndecided() ?? (boxes().length ? boxes()[0].id : null);
  }
  showBoxes();
  return true;
}

// Shows the photograph of that id (none: stays).
export function goTo(photographId) {
  if (photographId !== null && photographId !== undefined) location.hash = "#/photographs/" + photographId;
}

// Whether N was pressed: what the next drag draws.
export function showMode() {
  $("mode").textContent = page.drawing
    ? "drawing a " + (page.drawLabel || lastLabel())
      + " box: drag over the photograph (1\u20136 another label, Esc stops)"
    : "";
  $("stage").classList.toggle("drawing", page.drawing);
}
