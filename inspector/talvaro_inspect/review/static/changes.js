// The reviewer's changes, each sent to the server when it is made: a
// verdict, a relabelling, a corrected or a drawn box, every box accepted,
// the photograph marked done or not, the last change undone.

import {$, say, unsay} from "./dom.js";
import {shown} from "./escapes.js";
import {showList} from "./list.js";
import {nextUndecided, openPhotograph, select, showBoxes, showMode, undecided} from "./photograph.js";
import {showProgress} from "./progress.js";
import {Refused, call} from "./server.js";
import {hasReviewer, lastLabel, rememberLabel, withReviewer} from "./site.js";
import {boxById, page, replaceBox} from "./state.js";
import {boxesText} from "./text.js";

// Runs one change: keys wait while it is on its way, a refusal is said in
// the message line and the photograph shown again as the server has it.
async function change(work) {
  if (page.busy) return;
  page.busy = true;
  try {
    unsay();
    await work();
  } catch (error) {
    await refused(error);
  } finally {
    page.busy = false;
  }
}

async function refused(error) {
  if (!(error instanceof Refused)) {
    say(String(error), "error");
    return;
  }
  if (error.status === 409) {
    if (error.body.box) replaceBox(error.body.box);
    if (page.photograph) await openPhotograph(page.photograph.photograph.id,
                                              error.body.box ? error.body.box.id : page.selected);
    say("Not changed: " + error.message + ". The page now shows what is stored.", "error");
    return;
  }
  if (error.status === 400 && !hasReviewer()) {
    say(error.message, "error");
    $("reviewer-name").focus();
    return;
  }
  say(error.message, "error");
}

// After a decision: the next undecided box. After the last one the page
// stays on the photograph, as it is stored now, and says that E marks it
// done (E then goes on).
async function moveOn() {
  const next = nextUndecided();
  if (next !== null) {
    select(next);
    // the first decision on a photograph puts it in progress: as the server has it
    if (page.photograph.photograph.state === "not started") await openPhotograph(page.photograph.photograph.id, next);
    return;
  }
  await openPhotograph(page.photograph.photograph.id, page.selected);
  say(page.photograph.photograph.state === "done"
    ? "Every box of this photograph is decided and it is marked done: it is signed off. "
      + "E goes on to the next photograph that needs review."
    : "Every box of this photograph is decided: E marks it done (nothing missing) "
      + "and goes on to the next photograph that needs review.");
}

// A verdict on a box (the selected one unless named).
export async function decide(verdict, extra = {}, box = boxById(page.selected)) {
  if (!box || !page.photograph) return;
  await change(async () => {
    const answer = await call("POST", "/api/boxes/" + box.id,
                              withReviewer(Object.assign({version: box.version, verdict}, extra)));
    replaceBox(answer.box);
    showProgress(answer.progress);
    showBoxes();
    await moveOn();
  });
}

export function relabel(label) {
  const box = boxById(page.selected);
  if (!box) return;
  rememberLabel(label);
  if (label === box.label && !box.reviewed_box) {
    decide("accepted");
    return;
  }
  const extra = {label};
  if (box.reviewed_box) extra.box = box.reviewed_box;
  decide("corrected", extra);
}

export function correctBox(id, corrected) {
  const box = boxById(id);
  if (!box) return;
  const extra = {box: corrected};
  if (box.reviewed_label !== null && box.reviewed_label !== undefined) extra.label = box.reviewed_label;
  decide("corrected", extra, box);
}

export async function addBox(drawn) {
  const label = page.drawLabel || lastLabel();
  page.drawing = false;
  page.drawLabel = null;
  showMode();
  await change(async () => {
    const answer = await call("POST", "/api/photographs/" + page.photograph.photograph.id + "/boxes",
                              withReviewer({label, box: drawn}));
    rememberLabel(label);
    replaceBox(answer.box);
    showProgress(answer.progress);
    page.selected = answer.box.id;
    await openPhotograph(page.photograph.photograph.id, answer.box.id);
  });
}

export async function acceptAll() {
  if (!page.photograph) return;
  await change(async () => {
    const answer = await call("POST", "/api/photographs/" + page.photograph.photograph.id + "/accept-all",
                              withReviewer({}));
    for (const box of answer.boxes) replaceBox(box);
    showProgress(answer.progress);
    showBoxes();
    await moveOn();
  });
}

// Goes on to the next photograph that needs review, saying `said` there;
// stays when no other one needs review.
function goOn(said) {
  const here = page.photograph.photograph.id;
  const after = page.photograph.next_needing_review;
  if (after !== null && after !== undefined && after !== here) {
    location.hash = "#/photographs/" + after;
    say(said);
  } else {
    say(said + " No other photograph needs review.");
  }
}

// Asks whether to mark the photograph done with `count` boxes undecided:
// true once the reviewer says so (E or Enter), false otherwise (Esc).
function confirmed(count) {
  const dialog = $("confirm-done");
  $("confirm-done-text").textContent = boxesText(count) + (count === 1 ? " is" : " are")
    + " still undecided. Mark this photograph done all the same? It is signed off only once every box is decided.";
  dialog.returnValue = "";
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "yes"), {once: true});
  });
}

// E: marks the photograph done (nothing missing), asking first while a box
// is undecided, then goes on to the next photograph that needs review; on
// one marked done already, goes on.
export async function finish() {
  if (!page.photograph || page.busy) return;
  const photograph = page.photograph.photograph;
  if (photograph.state === "done") {
    if (await openPhotograph(photograph.id, page.selected)) {  // what needs review now
      goOn(shown(photograph.name) + " is marked done already (Reopen marks it not done).");
    }
    return;
  }
  const left = undecided();
  if (left && !(await confirmed(left))) {
    say("Not marked done: " + boxesText(left) + " still undecided.");
    return;
  }
  await change(async () => {
    await call("POST", "/api/photographs/" + photograph.id + "/done",
               withReviewer({version: photograph.version, done: true}));
    if (!(await openPhotograph(photograph.id, page.selected))) return;
    goOn("Marked " + shown(photograph.name) + " done" + (left ? ", with " + boxesText(left)
      + " undecided: it is signed off once they are decided." : ": signed off."));
  });
}

// Reopen: the photograph no longer marked done.
export async function reopen() {
  if (!page.photograph) return;
  const photograph = page.photograph.photograph;
  await change(async () => {
    await call("POST", "/api/photographs/" + photograph.id + "/done",
               withReviewer({version: photograph.version, done: false}));
    await openPhotograph(photograph.id, page.selected);
  });
}

export async function undo() {
  await change(async () => {
    const answer = await call("POST", "/api/undo", withReviewer({}));
    if (!answer.change) {
      say("Nothing of yours to undo.");
      return;
    }
    say("Undone: your last change" + (answer.change.box_id !== null ? " (box " + answer.change.box_id + ")" : ""));
    const where = answer.photograph ?? answer.change.photograph_id;
    if (page.photograph && where === page.photograph.photograph.id) {
      await openPhotograph(where, answer.change.box_id ?? page.selected);
    } else if (where !== null && where !== undefined) {
      location.hash = "#/photographs/" + where;
    } else if (!page.photograph) {
      await showList();
    }
  });
}
