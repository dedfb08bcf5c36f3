// The review page: the site's photographs as a list, and one photograph
// with its boxes to accept, reject, relabel, correct, add and mark done.
// Every change goes to the server when it is made. This module starts the
// page and follows its address (#/ the list, #/photographs/ID one
// photograph); the others each do one part of it.

import {$, say} from "./dom.js";
import {finish, reopen, undo} from "./changes.js";
import {startDrag} from "./drags.js";
import {onConfirmKey, onKey, onKeyUp, showLabelKeys, toggleHelp} from "./keys.js";
import {setUpList, showList} from "./list.js";
import {goTo, openPhotograph} from "./photograph.js";
import {refreshProgress, showProgress} from "./progress.js";
import {call} from "./server.js";
import {labels, setUpReviewer} from "./site.js";
import {page} from "./state.js";
import {ZOOM_STEP, fit, hover, zoom} from "./stage.js";

async function route() {
  const match = /^#\/photographs\/(\d+)$/.exec(location.hash);
  if (match) {
    $("list-view").hidden = true;
    $("photograph-view").hidden = false;
    await openPhotograph(Number(match[1]));
  } else {
    $("photograph-view").hidden = true;
    $("list-view").hidden = false;
    page.photograph = null;
    document.title = "Talvaro review";
    await showList();
    refreshProgress();
  }
}

async function start() {
  try {
    page.site = await call("GET", "/api/site");
  } catch (error) {
    say(error.message, "error");
    return;
  }
  setUpReviewer();
  showProgress(page.site.progress);
  setUpList(labels());
  showLabelKeys();
  $("help-button").addEventListener("click", toggleHelp);
  $("previous-button").addEventListener("click", () => goTo(page.photograph && page.photograph.previous));
  $("next-button").addEventListener("click", () => goTo(page.photograph && page.photograph.next));
  $("done-button").addEventListener("click", finish);
  $("reopen-button").addEventListener("click", reopen);
  $("confirm-done").addEventListener("keydown", onConfirmKey);
  $("undo-button").addEventListener("click", undo);
  $("zoom-fit").addEventListener("click", fit);
  const stage = $("stage");
  stage.addEventListener("mousedown", startDrag);
  stage.addEventListener("wheel", (event) => {
    event.preventDefault();
    zoom(event.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP, event.clientX, event.clientY);
  }, {passive: false});
  // the caption of the box under the mouse, on top
  stage.addEventListener("mouseover", (event) => {
    const group = event.target.closest && event.target.closest("g.box, g.caption");
    hover(group ? Number(group.dataset.id) : null);
  });
  stage.addEventListener("mouseleave", () => hover(null));
  document.addEventListener("keydown", onKey);
  document.addEventListener("keyup", onKeyUp);
  // a button clicked gives the keys back (Space would press it again)
  document.addEventListener("click", (event) => {
    const button = event.target.closest && event.target.closest("button");
    if (button) button.blur();
  });
  window.addEventListener("resize", () => { if (page.photograph) fit(); });
  window.addEventListener("hashchange", route);
  document.body.dataset.ready = "1";
  await route();
}

start();
