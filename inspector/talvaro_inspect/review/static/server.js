// The review server's API: every request the page makes goes through call.

export class Refused extends Error {
  constructor(status, body) {
    super((body && body.error) || ("the server answered " + status));
    this.status = status;
    this.body = body || {};
  }
}

// Requests on their way, on the page's body as data-pending: the page is
// settled once it is 0.
let pending = 0;

function countPending(step) {
  pending += step;
  document.body.dataset.pending = String(pending);
}

// The server's JSON answer to the request; Refused when it refuses it or
// does not answer.
export async function call(method, url, body = undefined) {
  countPending(1);
  try {
    return await send(method, url, body);
  } finally {
    countPending(-1);
  }
}

async function send(method, url, body) {
  const options = {method, headers: {"Accept": "application/json"}, credentials: "same-origin"};
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(url, options);
  } catch (error) {
    throw new Refused(0, {error: "the review server does not answer (" + error.message + ")"});
  }
  let answer = null;
  try {
    answer = await response.json();
  } catch (error) {
    answer = null;
  }
  if (!response.ok) throw new Refused(response.status, answer);
  return answer;
}
