"""Which photographs a batch inspects: what the command line and --from
name (inputs, photos), what is left out and why (left_out), the videos
sampled into frames (video), the check that decodes each photograph whole
(damage), and where --output puts each one (output)."""
