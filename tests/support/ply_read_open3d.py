"""Reads PLY files with Open3D, a reader independent of the program, and prints what it found as
one JSON object: for each path given, its header's comment lines, its point count, and every point
and colour (colours as the bytes 0..255 Open3D was given)."""
import json
import sys

import numpy
import open3d


def header_comments(path):
    comments = []
    with open(path, "rb") as ply:
        for line in ply:
            text = line.decode("utf-8", "replace").rstrip("\n")
            if text == "end_header":
                break
            if text.startswith("comment "):
                comments.append(text[len("comment "):])
    return comments


def main(paths):
    open3d.utility.set_verbosity_level(open3d.utility.VerbosityLevel.Error)
    found = {}
    for path in paths:
        cloud = open3d.io.read_point_cloud(path, format="ply")
        points = numpy.asarray(cloud.points)
        colors = numpy.rint(numpy.asarray(cloud.colors) * 255.0).astype(int) if cloud.has_colors() else []
        found[path] = {
            "comments": header_comments(path),
            "count": len(points),
            "has_colors": bool(cloud.has_colors()),
            "points": points.tolist(),
            "colors": [list(map(int, c)) for c in colors],
        }
    json.dump(found, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1:])
