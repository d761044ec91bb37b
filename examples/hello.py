# A sample task: prints to both streams, reads a task variable from its
# environment, and leaves a report in its artifacts folder.
import json
import os
import platform
import sys

print("Hello from a task running in a container!")
print(f"GREETING is {os.environ.get('GREETING')!r}, network access is off")
print("this line goes to standard error", file=sys.stderr)

reports = os.path.join(os.environ["ARTIFACT_DIR"], "reports")
os.makedirs(reports, exist_ok=True)
with open(os.path.join(reports, "summary.json"), "w") as f:
    json.dump({"python": platform.python_version(), "greeting": os.environ.get("GREETING")}, f)
print("wrote reports/summary.json")
