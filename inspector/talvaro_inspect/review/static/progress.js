// The site's progress, in the header.

import {$, say} from "./dom.js";
import {call} from "./server.js";

export function showProgress(progress) {
  if (!progress) return;
  const share = progress.photographs ? Math.round(100 * progress.done / progress.photographs) : 0;
  $("progress-bar").style.width = share + "%";
  $("progress").setAttribute("aria-valuenow", String(share));
  $("progress-text").textContent = progress.done + " of " + progress.photographs + " photographs done, "
    + progress.decided + " of " + progress.boxes + " boxes decided";
}

export async function refreshProgress() {
  try {
    showProgress((await call("GET", "/api/site")).progress);
  } catch (error) {
    say(error.message, "error");
  }
}
