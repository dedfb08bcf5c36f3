// The site's progress, in the header: the bar is the share of the
// photographs to review that are signed off (marked done with no box
// undecided); the words are the server's, as the command line says them.

import {$, say} from "./dom.js";
import {call} from "./server.js";
import {page} from "./state.js";

export function showProgress(progress) {
  if (!progress) return;
  const share = progress.photographs ? Math.round(100 * progress.done / progress.photographs) : 0;
  $("progress-bar").style.width = share + "%";
  $("progress").setAttribute("aria-valuenow", String(share));
  $("progress-text").textContent = progress.text;
  if (page.site) page.site.progress = progress;
}

export async function refreshProgress() {
  try {
    showProgress((await call("GET", "/api/site")).progress);
  } catch (error) {
    say(error.message, "error");
  }
}
