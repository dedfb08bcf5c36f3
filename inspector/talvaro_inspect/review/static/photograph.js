// One photograph: its facts in the bar, its boxes over it and in the list
// beside it, the selected box, and the way to another photograph. A
// photograph that failed in the batch shows why, and that it has nothing
// to review.

import {$, element, say} from "./dom.js";
import {shown} from "./escapes.js";
import {failedReason, isFailed} from "./list.js";
import {showProgress} from "./progress.js";
import {call} from "./server.js";
import {colourOf, labelKeys, lastLabel} from "./site.js";
import {boxById, boxes, page, truthLabel} from "./state.js";
import {drawBoxes, fit} from "./stage.js";
import {scoreText} from "./text.js";

// A box's row of the list beside the photograph: its colour, label and
// score, and its verdict with who gave it, all inside the row however long
// they are.
function boxRow(box) {
  const item = element("li", {"data-id": String(box.id), "data-verdict": box.verdict});
  if (box.id === page.selected) item.classList.add("selected");
  const row = element("span", {"class": "row"});
  const swatch = element("span", {"class": "swatch"});
  swatch.style.background = colourOf(truthLabel(box));
  const what = element("span", {"class": "what"});
  what.append(swatch, element("span", {"class": "label"}, shown(truthLabel(box))), " ",
              box.origin === "added" ? element("span", {"class": "origin"}, "added")
                : element("span", {"class": "score"}, scoreText(box)));
  if (box.earlier) what.append(" ", element("span", {"class": "earlier"}, "(earlier)"));
  row.append(what, element("span", {"class": "verdict"},
                           box.verdict + (box.reviewer ? " by " + shown(box.reviewer) : "")));
  item.append(row);
  item.addEventListener("click", () => select(box.id));
  return item;
}

function listBoxes() {
  $("boxes").replaceChildren(...boxes().map(boxRow));
}

// What the photograph is and where its review stands, in the bar; the
// reason a failed one has nothing to review, on the stage.
function showPhotographFacts() {
  const photograph = page.photograph.photograph;
  const failed = isFailed(photograph);
  $("photograph-name").textContent = shown(photograph.name);
  document.title = shown(photograph.name) + " \u2014 Talvaro review";
  const state = $("photograph-state");
  state.textContent = failed ? "failed" : photograph.state
    + (photograph.done_by ? " (" + shown(photograph.done_by) + ")" : "");
  state.dataset.state = photograph.state;
  state.dataset.status = photograph.status;
  $("photograph-note").textContent = photograph.damaged ? "damaged: " + shown(photograph.damaged) : "";
  $("failed-panel").hidden = !failed;
  $("failed-reason").textContent = failed ? shown(photograph.name) + " " + failedReason(photograph) + "." : "";
  $("no-boxes").hidden = failed || boxes().length > 0;
  $("previous-button").disabled = page.photograph.previous === null;
  $("next-button").disabled = page.photograph.next === null;
  $("done-button").hidden = failed || photograph.state === "done";
  $("reopen-button").hidden = failed || photograph.state !== "done";
  $("photograph-view").dataset.id = String(photograph.id);
  $("photograph-view").dataset.state = photograph.state;
  $("photograph-view").dataset.status = photograph.status;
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

// The boxes still undecided.
export function undecided() {
  return boxes().filter((box) => box.verdict === "undecided").length;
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
  page.opening = page.photograph && page.photograph.photograph.id === id ? null : id;
  let answer;
  try {
    answer = await call("GET", "/api/photographs/" + id);
  } catch (error) {
    if (serial === page.loadSerial) page.opening = null;
    say(error.status === 404 ? "no photograph " + id + " in this site" : error.message, "error");
    return false;
  }
  if (serial !== page.loadSerial) return false;
  page.opening = null;
  const same = page.photograph && page.photograph.photograph.id === answer.photograph.id;
  page.photograph = answer;
  showProgress(answer.progress);
  if (!same) {
    page.drawing = false;
    page.hovered = null;
    showMode();
    const image = $("image");
    const facts = answer.photograph;
    image.onload = () => {
      page.size = {width: facts.width || image.naturalWidth, height: facts.height || image.naturalHeight};
      fit();
    };
    page.size = {width: facts.width || 1, height: facts.height || 1};
    image.removeAttribute("src");
    image.hidden = isFailed(facts);
    if (!isFailed(facts)) image.src = facts.image;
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
  const keys = labelKeys();
  $("mode").textContent = page.drawing
    ? "drawing a " + shown(page.drawLabel || lastLabel()) + " box: drag over the photograph ("
      + keys[0][0] + "\u2013" + keys[keys.length - 1][0] + " another label, Esc stops)"
    : "";
  $("stage").classList.toggle("drawing", page.drawing);
}
