"""Put first on PYTHONPATH of talvaro-review, this gives the networks'
labels three more, nine in all, each with a colour of its own, before any
module of the review reads them: the page must take its labels, their
colours and their keys from what the server says."""

from talvaro_inspect import labels

# The labels added, with their colours (BGR, as the module draws them).
MORE = {"cable": (40, 90, 200), "meter": (200, 40, 160), "isolator": (90, 160, 40)}

labels.LABELS = labels.LABELS + tuple(MORE)
labels.LABEL_COLOURS = dict(labels.LABEL_COLOURS, **MORE)
