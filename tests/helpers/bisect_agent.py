#!/usr/bin/env python3
"""An agent hunting for the turn that broke the scene, as the process tests run it:

    bisect_agent.py <port> <origin>

It lists the open scene's checkpoints (POST /v1/checkpoints/history), keeps
the turns ("turn <n>") oldest first, asks the user about the middle one until
the first broken turn is found (POST /v1/checkpoints/bisect), then asks to
restore the last good one (POST /v1/checkpoints/restore), which waits for the
user's consent. It prints one JSON object: the ids asked about, the last good
id and the restore route's answer.
"""
import json
import sys
import urllib.request


def post(port, origin, path, body):
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}{path}",
        data=json.dumps(body).encode(),
        headers={"content-type": "application/json", "origin": origin},
        method="POST",
    )
    with urllib.request.urlopen(request, timeout=150) as reply:
        return json.loads(reply.read())


def main():
    port, origin = sys.argv[1], sys.argv[2]
    listed = post(port, origin, "/v1/checkpoints/history", {})["checkpoints"]
    turns = sorted(
        (int(item["title"].split()[1]), item["id"])
        for item in listed
        if item["title"].startswith("turn ")
    )
    ids = [cid for _, cid in turns]
    # The oldest turn is taken as good and the newest as broken.
    good, broken = 0, len(ids) - 1
    asked = []
    while broken - good > 1:
        middle = (good + broken) // 2
        asked.append(ids[middle])
        answer = post(port, origin, "/v1/checkpoints/bisect",
                      {"checkpointId": ids[middle], "question": "Is the scene broken here?"})["answer"]
        if answer == "broken":
            broken = middle
        elif answer == "fine":
            good = middle
        else:
            print(json.dumps({"asked": asked, "cancelled": True}))
            return 1
    restored = post(port, origin, "/v1/checkpoints/restore", {"checkpointId": ids[good]})
    print(json.dumps({"asked": asked, "last_good": ids[good], "restore": restored}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
