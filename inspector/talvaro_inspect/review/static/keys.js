// The keys of the photograph view, and the dialog that lists them.

import {$} from "./dom.js";
import {acceptAll, decide, markDone, relabel, undo} from "./changes.js";
import {goTo, showMode, stepBox} from "./photograph.js";
import {labels} from "./site.js";
import {page} from "./state.js";
import {ZOOM_STEP, fit, zoom} from "./stage.js";

function typing(event) {
  const target = event.target;
  return target && (target.tagName === "INPUT" || target.tagName === "SELECT" || target.tagName === "TEXTAREA");
}

export function toggleHelp() {
  const help = $("help");
  if (help.open) help.close();
  else help.showModal();
}

export function onKey(event) {
  if (event.key === "?" && !typing(event)) {
    event.preventDefault();
    toggleHelp();
    return;
  }
  if (typing(event) || $("help").open) return;
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (!page.photograph || $("photograph-view").hidden) return;
  // letters whatever the Caps Lock: Shift is read from the event
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  const photograph = page.photograph;
  const labelIndex = "123456".indexOf(key);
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
  } else if (key === "Tab") {
    stepBox(event.shiftKey ? -1 : 1);
  } else if (page.busy) {
    handled = key.length === 1 || key === "Delete";  // a change is on its way: nothing else now
  } else if (key === "a" && event.shiftKey) {
    acceptAll();
  } else if (key === "a") {
    decide("accepted");
  } else if (key === "r" || key === "Delete") {
    decide("rejected");
  } else if (labelIndex >= 0 && labelIndex < labels().length) {
    if (page.drawing) {
      page.drawLabel = labels()[labelIndex];
      showMode();
    } else {
      relabel(labels()[labelIndex]);
    }
  } else if (key === "n") {
    page.drawing = !page.drawing;
    page.drawLabel = null;
    showMode();
  } else if (key === "e") {
    markDone(true);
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
