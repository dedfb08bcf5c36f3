// The keys of the photograph view, and the dialog that lists them (the
// labels' keys as the server's labels give them).

import {$, say} from "./dom.js";
import {shown} from "./escapes.js";
import {acceptAll, decide, finish, relabel, undo} from "./changes.js";
import {failedReason, isFailed} from "./list.js";
import {goTo, showMode, stepBox} from "./photograph.js";
import {labelKeys, labelOfKey} from "./site.js";
import {page} from "./state.js";
import {ZOOM_STEP, drawBoxes, fit, zoom} from "./stage.js";

// The keys that review a photograph's boxes: on a photograph that failed in
// the batch they say why there is nothing to review.
const REVIEWING = new Set(["a", "r", "Delete", "n", "e", "Tab"]);

function typing(event) {
  const target = event.target;
  return target && (target.tagName === "INPUT" || target.tagName === "SELECT" || target.tagName === "TEXTAREA");
}

export function toggleHelp() {
  const help = $("help");
  if (help.open) help.close();
  else help.showModal();
}

// The labels' keys in the list of keys: "1 breaker, 2 mc, ...".
export function showLabelKeys() {
  const keys = labelKeys();
  const range = keys.length > 1 ? keys[0][0] + " \u2013 " + keys[keys.length - 1][0] : keys[0][0];
  for (const where of document.querySelectorAll(".label-key-range")) where.textContent = range;
  $("label-keys").textContent = keys.map(([key, label]) => key + " " + shown(label)).join(", ");
  $("first-label").textContent = shown(keys[0][1]);
}

function anyDialogOpen() {
  return [...document.querySelectorAll("dialog")].some((dialog) => dialog.open);
}

export function onKey(event) {
  if (event.key === "?" && !typing(event) && !$("confirm-done").open) {
    event.preventDefault();
    toggleHelp();
    return;
  }
  if (typing(event) || anyDialogOpen()) return;
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (!page.photograph || $("photograph-view").hidden) return;
  // letters whatever the Caps Lock: Shift is read from the event
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  const photograph = page.photograph;
  const label = labelOfKey(key);
  if (key === " ") {
    page.spaceHeld = true;
    event.preventDefault();
    return;
  }
  let handled = true;
  if (key === "ArrowRight") {
    goTo(photograph.next);
  } else if (key === "ArrowLeft") {
    goTo(photograph.previous);
  } else if (isFailed(photograph.photograph) && (REVIEWING.has(key) || label !== null)) {
    say(shown(photograph.photograph.name) + " " + failedReason(photograph.photograph)
      + ". Right and Left go to the other photographs, Esc to the list.");
  } else if (key === "Tab") {
    stepBox(event.shiftKey ? -1 : 1);
  } else if (page.busy || page.opening !== null) {
    // a change, or another photograph, is on its way: nothing else now
    handled = key.length === 1 || key === "Delete";
  } else if (key === "a" && event.shiftKey) {
    acceptAll();
  } else if (key === "a") {
    decide("accepted");
  } else if (key === "r" || key === "Delete") {
    decide("rejected");
  } else if (label !== null) {
    if (page.drawing) {
      page.drawLabel = label;
      showMode();
    } else {
      relabel(label);
    }
  } else if (key === "n") {
    page.drawing = !page.drawing;
    page.drawLabel = null;
    showMode();
  } else if (key === "e") {
    finish();
  } else if (key === "c") {
    page.captions = !page.captions;
    drawBoxes();
  } else if (key === "z") {
    undo();
  } else if (key === "+" || key === "=") {
    zoom(ZOOM_STEP);
  } else if (key === "-" || key === "_") {
    zoom(1 / ZOOM_STEP);
  } else if (key === "0") {
    fit();
  } else if (key === "Escape") {
    if (page.drawing) {
      page.drawing = false;
      showMode();
    } else {
      location.hash = "#/";
    }
  } else {
    handled = false;
  }
  if (handled) event.preventDefault();
}

export function onKeyUp(event) {
  if (event.key === " ") page.spaceHeld = false;
}

// In the dialog that asks before marking a photograph with undecided boxes
// done, E says yes as Enter does.
export function onConfirmKey(event) {
  if (event.key.toLowerCase() === "e" && !event.ctrlKey && !event.metaKey && !event.altKey) {
    event.preventDefault();
    event.stopPropagation();  // the E of the page would ask again
    $("confirm-done").close("yes");
  }
}
