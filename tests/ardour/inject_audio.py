#!/usr/bin/env python3
"""Puts audio on the tracks of a saved Ardour 7 session, as an import would:
Ardour's Lua session tool has no import binding (importing is the editor's),
so this writes into the session's XML and its audio folder.

usage: inject_audio.py SESSION_DIR SESSION_NAME TRACK=WAV[,WAV]...

Each WAV is mono at the session's rate, one per channel of the track. For each
track it adds the sources, a whole-file region and a region at position 0 in
the track's playlist; the session range covers the longest."""
import os
import shutil
import sys
import wave
import xml.etree.ElementTree as ET

# Ardour 7's time unit (Temporal::superclock_ticks_per_second): positions are
# written 'a<superclock>', lengths 'a<superclock>@<position>'.
SUPERCLOCK_PER_SECOND = 282240000


def main(session_dir, session_name, assignments):
    path = os.path.join(session_dir, session_name + ".ardour")
    tree = ET.parse(path)
    root = tree.getroot()
    rate = int(root.get("sample-rate"))
    superclock = lambda samples: "a%d" % (samples * SUPERCLOCK_PER_SECOND // rate)
    next_id = int(root.get("id-counter"))
    audio_folder = os.path.join(session_dir, "interchange", session_name, "audiofiles")
    longest = 0

    def new_id():
        nonlocal next_id
        next_id += 1
        return next_id

    for assignment in assignments:
        track, files = assignment.split("=", 1)
        files = files.split(",")
        sources, length = [], None
        for channel, wav in enumerate(files):
            with wave.open(wav) as w:
                assert w.getnchannels() == 1 and w.getframerate() == rate, (wav, w.getnchannels(), w.getframerate(), rate)
                frames = w.getnframes()
            length = frames if length is None else min(length, frames)
            name = "%s-%d.wav" % (track, channel)
            shutil.copyfile(wav, os.path.join(audio_folder, name))
            source_id = new_id()
            ET.SubElement(root.find("Sources"), "Source", {
                "name": name, "type": "audio", "flags": "", "id": str(source_id), "captured-for": "",
                "take-id": "", "channel": "0", "origin": wav, "gain": "1"})
            sources.append(source_id)
        longest = max(longest, length)

        def region(whole):
            attributes = {
                "name": track, "muted": "0", "opaque": "1", "locked": "0", "video-locked": "0", "automatic": "0",
                "whole-file": "1" if whole else "0", "import": "1", "external": "0", "sync-marked": "0",
                "left-of-split": "0", "right-of-split": "0", "hidden": "0", "position-locked": "0",
                "valid-transients": "0", "start": "a0", "length": superclock(length) + "@a0", "position": "a0",
                "sync-position": "a0", "ancestral-start": "a0", "ancestral-length": "a0@a0", "stretch": "1",
                "shift": "1", "layering-index": "0", "tags": "", "envelope-active": "0", "default-fade-in": "0",
                "default-fade-out": "0", "fade-in-active": "0", "fade-out-active": "0", "scale-amplitude": "1",
                "id": str(new_id()), "type": "audio", "first-edit": "nothing", "channels": str(len(sources))}
            for channel, source_id in enumerate(sources):
                attributes["source-%d" % channel] = str(source_id)
                attributes["master-source-%d" % channel] = str(source_id)
            return attributes

        ET.SubElement(root.find("Regions"), "Region", region(True))
        playlists = [p for p in root.find("Playlists").findall("Playlist") if p.get("name") == track]
        assert len(playlists) == 1, "no playlist for track %r" % track
        ET.SubElement(playlists[0], "Region", region(False))
        print("track %s: %d channel(s), %d samples at %d Hz" % (track, len(sources), length, rate))

    ET.SubElement(root.find("Locations"), "Location", {
        "id": str(new_id()), "name": "session", "start": "a0", "end": superclock(longest),
        "flags": "IsSessionRange", "locked": "0", "timestamp": "0", "cue": "0"})
    root.set("id-counter", str(next_id + 10))
    tree.write(path, encoding="UTF-8", xml_declaration=True)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
