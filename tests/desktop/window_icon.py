"""Reads a window's _NET_WM_ICON, so the window tests can check that it shows the application's icon."""

from Xlib import Xatom

# The icon's mark is the page's accent (56, 214, 255), brightening towards its top-left corner.
ACCENT_RANGE = ((56, 130), (214, 235), (250, 255))


def icon_images(x, window):
    """The window's icon images as (width, height, ARGB values), or [] when it has none."""
    prop = window.get_full_property(x.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
    if prop is None:
        return []
    # Width, height, then width*height ARGB values, repeated for each size.
    values, images, i = list(prop.value), [], 0
    while i + 2 <= len(values):
        width, height = values[i], values[i + 1]
        pixels = values[i + 2:i + 2 + width * height]
        if width <= 0 or height <= 0 or len(pixels) != width * height:
            break
        images.append((width, height, pixels))
        i += 2 + width * height
    return images


def problems(images):
    """What makes these images not the application's icon; empty when they are."""
    if not images:
        return ["no icon"]
    found = []
    for width, height, pixels in images:
        if width != height:
            found.append("%dx%d is not square" % (width, height))
            continue
        centre = pixels[(height // 2) * width + width // 2]
        rgb = ((centre >> 16) & 0xFF, (centre >> 8) & 0xFF, centre & 0xFF)
        if not all(lo <= v <= hi for v, (lo, hi) in zip(rgb, ACCENT_RANGE)):
            found.append("%dpx: centre %s is not the mark's accent" % (width, rgb))
        if pixels[0] >> 24 != 0:
            found.append("%dpx: the corner is not transparent" % width)
    return found
