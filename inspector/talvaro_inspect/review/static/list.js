// The list of the site's photographs (the frames of a video under it), the
// failed ones apart below them, its filters and the export of the reviewed
// truth.

import {$, element, say} from "./dom.js";
import {shown} from "./escapes.js";
import {call} from "./server.js";
import {page} from "./state.js";
import {countsText, formatTime, siteName} from "./text.js";

function filterQuery() {
  const query = new URLSearchParams();
  if ($("filter-needs-review").checked) query.set("needs_review", "1");
  for (const [id, name] of [["filter-failed", "failed"], ["filter-damaged", "damaged"], ["filter-label", "label"]]) {
    if ($(id).value) query.set(name, $(id).value);
  }
  const below = $("filter-score-below").value.trim();
  if (below) query.set("score_below", below);
  const reviewer = $("filter-reviewer").value.trim();
  if (reviewer) query.set("reviewer", reviewer);
  return query.toString();
}

export function isFailed(photograph) {
  return photograph.status === "failed";
}

// Why a photograph that failed has nothing to review.
export function failedReason(photograph) {
  return "failed in the batch" + (photograph.failure ? " (" + shown(photograph.failure) + ")" : "")
    + ": it was never inspected, so there is nothing to review or mark done";
}

function stateBadge(photograph) {
  return element("span", {"class": "state", "data-state": photograph.state, "data-status": photograph.status},
                 isFailed(photograph) ? "failed" : photograph.state);
}

function photographItem(photograph) {
  const item = element("li", {"class": "photograph", "data-id": String(photograph.id),
                              "data-state": photograph.state, "data-status": photograph.status});
  const link = element("a", {"href": "#/photographs/" + photograph.id});
  const thumbnail = element("img", {"class": "thumbnail", "alt": "", "loading": "lazy"});
  if (!isFailed(photograph) && photograph.thumbnail) thumbnail.src = photograph.thumbnail;
  link.append(thumbnail);
  const title = element("span", {"class": "title"});
  title.append(element("span", {"class": "name"}, shown(photograph.name)));
  if (photograph.video && photograph.time !== null && photograph.time !== undefined) {
    title.append(element("span", {"class": "time"}, " at " + formatTime(photograph.time)));
  }
  link.append(title);
  link.append(stateBadge(photograph));
  const counts = isFailed(photograph) ? "" : countsText(photograph.counts)
    + (photograph.undecided ? " \u2014 " + photograph.undecided + " undecided" : "");
  link.append(element("span", {"class": "counts"}, counts));
  const notes = [];
  if (isFailed(photograph)) notes.push(failedReason(photograph));
  if (photograph.damaged) notes.push("damaged: " + shown(photograph.damaged));
  link.append(element("span", {"class": "note" + (isFailed(photograph) ? " failed" : "")}, notes.join("; ")));
  item.append(link);
  return item;
}

// The photographs into `list`, each frame under its video.
function fill(list, photographs) {
  list.replaceChildren();
  const videos = new Map();
  for (const photograph of photographs) {
    if (photograph.video) {
      let group = videos.get(photograph.video);
      if (!group) {
        const item = element("li", {"class": "video"});
        item.append(element("h3", {}, siteName(photograph.video)));
        group = element("ul");
        item.append(group);
        list.append(item);
        videos.set(photograph.video, group);
      }
      group.append(photographItem(photograph));
    } else {
      list.append(photographItem(photograph));
    }
  }
}

export async function showList() {
  const serial = ++page.loadSerial;
  const query = filterQuery();
  let answer;
  try {
    answer = await call("GET", "/api/photographs?" + query);
  } catch (error) {
    say(error.message, "error");
    return;
  }
  if (serial !== page.loadSerial) return;
  const failed = answer.photographs.filter(isFailed);
  fill($("photographs"), answer.photographs.filter((photograph) => !isFailed(photograph)));
  fill($("failed-photographs"), failed);
  $("failed-section").hidden = !failed.length;
  $("failed-count").textContent = String(failed.length);
  const progress = page.site.progress;
  const all = progress.photographs + progress.failed;
  const listed = answer.photographs.length;
  $("list-count").textContent = (query ? listed + " of " + all : String(listed)) + " listed";
}

async function exportTruth() {
  const formats = [...document.querySelectorAll("#actions input[name=format]:checked")].map((box) => box.value);
  if (!formats.length) {
    say("choose at least one format to export", "error");
    return;
  }
  try {
    const answer = await call("POST", "/api/export", {formats});
    say("written into " + shown(answer.folder) + ": " + (answer.written || []).map(shown).join(", "));
  } catch (error) {
    say(error.message, "error");
  }
}

// The list's filters, and the labels to filter by.
export function setUpList(labels) {
  const choice = $("filter-label");
  for (const label of labels) choice.append(element("option", {value: label}, shown(label)));
  $("filters").addEventListener("input", () => showList());
  $("filters").addEventListener("change", () => showList());
  $("filters").addEventListener("submit", (event) => event.preventDefault());
  $("export-button").addEventListener("click", exportTruth);
}
