#!/usr/bin/env python3
"""Reads an HTML page on stdin and prints what the device-page tests look at, as JSON:
script elements, forms (action, method, input names), links, table rows (cell texts and
whether a cell holds a <b>), and the text of every element with an id."""
import html.parser
import json
import sys


class Facts(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.facts = {"scripts": 0, "forms": [], "links": [], "rows": [], "ids": {}}
        self.open_ids = []
        self.row = None
        self.cell = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "script":
            self.facts["scripts"] += 1
        elif tag == "form":
            self.facts["forms"].append({"action": a.get("action"), "method": a.get("method"), "inputs": []})
        elif tag == "input" and self.facts["forms"]:
            self.facts["forms"][-1]["inputs"].append(a.get("name"))
        elif tag == "a":
            self.facts["links"].append(a.get("href"))
        elif tag == "tr":
            self.row = []
        elif tag == "td" and self.row is not None:
            self.cell = ""
        elif tag == "b" and self.cell is not None:
            self.cell += "<b>"
        if "id" in a:
            self.open_ids.append((tag, a["id"]))
            self.facts["ids"].setdefault(a["id"], "")

    def handle_endtag(self, tag):
        if tag == "td" and self.row is not None and self.cell is not None:
            self.row.append(self.cell)
            self.cell = None
        elif tag == "tr" and self.row is not None:
            self.facts["rows"].append(self.row)
            self.row = None
        if self.open_ids and self.open_ids[-1][0] == tag:
            self.open_ids.pop()

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data
        for _, element in self.open_ids:
            self.facts["ids"][element] += data


parser = Facts()
parser.feed(sys.stdin.read())
parser.close()
print(json.dumps(parser.facts, sort_keys=True))
