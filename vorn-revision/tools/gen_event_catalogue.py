#!/usr/bin/env python3
"""Writes the event catalogue of the revision layer: one payload record per
variant of `VornEvent`, in variant order, and the variant switch that moves
and destroys them.

    python3 vorn-revision/tools/gen_event_catalogue.py

The variant index is the in-memory tag and the wire index of an event, so
rows are only ever appended; never insert, remove or reorder one. Field
kinds: text, id16, hash, address, fragment header, error detail, metadata
value, log level, enumN, u8, u16, u32, u64, bool, "2 hashes", "array of X",
or a record name. A named type listed in GROUPS is carried by the first
variant of its group; the other variants of the group get records of their
own with the fields of their rows.
"""
import os

ROWS = r"""
0||u32
1||u32, text
2|VornCompleteEventData|u32, error detail
3|VornMetadataEventData|text, metadata value
4|VornLogEventData|log level, u32, u64, text, text
5|(end of the event stream)|u32
6||text
7||text, text
8||text, text
9|VornAuthUserTokenEventData|text, text, text, text, u8, u64, u64, u8, u8
10||text, text, text, text, u64, text
11|VornBranchCreateEventData|text, hash, u8
12|VornBranchMultipleInstanceEventData|id16, array of instance ids, array of text
13||text
14||bool
15|VornBranchListEntryEventData|bool, id16, text, text, hash, array of branch points, text, u64, u8, u8
16|VornBranchListEndEventData|bool, u64
17||hash, hash
18||u32
19|VornBranchInfoEventData|id16, text, text, hash, hash, id16, hash, text, u64, array of branch points, u8
20|VornBranchDiffBeginEventData|id16, text, hash, id16, text, hash, hash
21||u64
22|VornBranchDiffNodeData|VornBranchDiffNodeData
23||u32
24||u64
25|VornBranchDiffConflictEventData|VornBranchDiffNodeData, VornBranchDiffNodeData
26||u32
27||u32
28||id16, hash
29||text
30||text, id16, u8
31||text
32||id16, hash
33||u64
34||text, enum5, u64, u8, u8, u8
35||u64
36||u64
37||u64, u64
38||u64
39||hash, u64
40||u64
41||u64
42||text
43||id16, hash
44||id16, hash, u64
45||VornRepositoryCloneCountData, hash, u8
46||id16, hash, u64
47||VornRepositoryCloneCountData, hash, u8
48||hash, hash
49||u32
50||text
51||text
52||id16, hash
53||text
54||id16, hash
55||id16, hash, u64
56||VornRepositoryCloneCountData, hash, u8
57||hash, hash
58||u32
59||text
60||id16, hash
61||text
62||text
63||id16, hash
64||text
65|VornBranchPushEventData|text, id16, id16, text, hash, hash, u64, u64, u8, u8, u8, u8
66||hash, hash, hash
67||hash
68||u64, u64
69||u64, u64, u64, u64
70||u64, u64
71||id16, id16, hash
72||hash
73|VornBranchPushRevisionPushBeginEventData|id16, id16, hash, hash
74|VornBranchPushRevisionPushUpdateEventData|hash, hash, u64
75|VornBranchPushRevisionPushEndEventData|id16, id16, hash, hash, u64, text, u8
76||id16, text, hash
77|VornBranchSwitchData|VornBranchSwitchData
78|VornBranchSwitchData|VornBranchSwitchData
79||text
80|VornFileInfoEventData|text, id16, hash, u8, u8, u8, u8, u8, u8, u16, u64, u64, hash, u64
81||text, text, enum5
82|VornFileHashEventData|text, u64, hash
83|VornFileHistoryEventData|text, id16, hash, u64, 2 hashes, address, u64, enum5, text
84||text
85|VornFileObliterateEventData|address, u64, u64
86|VornFileDumpEventData|address, u32, u32, u64, u8
87||u64, u64
88||text, text, array of text
89||u64
90||u64, u64
91||text, text, array of text
92||u64
93||u64
94||text, u64
95|VornFileDependencyListEntryEventData|text, array of text, u32
96||text
97||u64
98||u64
99|VornFileResetCountData|VornFileResetCountData
100|VornFileResetCountData|VornFileResetCountData
101||text, enum5, text
102||u8, text
103||u64
104|VornFileStageCountData|VornFileStageCountData
105|VornFileStageCountData|VornFileStageCountData
106||id16, hash
107||text, text, enum5
108||u64
109|VornFileUnstageCountData|VornFileUnstageCountData
110|VornFileUnstageCountData|VornFileUnstageCountData
111||id16, hash
112||text, enum5
113|VornFragmentWriteEventData|fragment header, u8
114||text, id16, text, text, hash
115||text, id16, text, text, hash
116|VornLayerRemoveEventData|text, id16, text, hash, u8, u8, u64, u64, u64
117|VornLayerStagedEntryEventData|text, id16, u64
118|VornLinkBranchCreateEventData|text, id16, id16, hash, u8
119|VornLinkChangeEventData|text, id16, id16, hash, enum5
120|VornLinkEntryEventData|VornLinkEntryEventData
121|VornLinkInfoEventData|VornLinkEntryEventData, hash, enum4, u64
122||u64, u8
123||text
124||u64
125||text, text, u64
126||u64
127|VornLockFileQueryEventData|id16, text, text, u64
128||u64, u8
129||text
130||text
131||hash
132||text
133||id16, text, text
134|VornRepositoryCloneBeginEventData|id16, text, hash, text
135|VornRepositoryCloneCountData|VornRepositoryCloneCountData
136|VornRepositoryCloneEndEventData|text, hash, VornRepositoryCloneCountData
137||u64
138||text, text, array of text
139||u64
140|VornRepositoryDataEventData|text, id16, id16, text, text, id16, text, text, u64
141||text, text
142||id16, hash
143||u32
144||id16, text
145|VornRepositoryInstanceEventData|id16, text, text, id16, hash, u8
146||u32
147||hash
148|VornRepositoryVerifyFragmentEventData|hash, u32, u32, text, u32, u32, u32, array of VornRepositoryVerifyFragmentMatchEventData, text
149|VornRepositoryVerifyFragmentMatchEventData|VornRepositoryVerifyFragmentMatchEventData
150|VornRepositoryVerifyFragmentRemoteEventData|hash, id16, u8, u8, text
151|VornRepositoryStateDumpEventData|u64, hash, hash, u64
152|VornRepositoryStateDumpNodeEventData|text, u32, u32, u32, u16, u64, u16, text
153|VornRepositoryStatusRevisionEventData|id16, id16, text, hash, u64, hash, hash, hash, hash, u64, hash, u64, u8, u8, u8, u8, u8
154|VornRepositoryStatusFileEventData|text, u64, enum5, enum3, u8, u8, u8, u8, u8, u8, u8, u8, text
155||u64, u64
156|VornRepositoryStatusSummaryEventData|u64, u64, u64, u64, u64, u64, u64
157|VornRepositoryStoreImmutableQueryEventData|address, u8, u32, u8, u8, u32, u32, u64
158||u32
159|VornRevisionCommitCountData|VornRevisionCommitCountData
160|VornRevisionCommitCountData|VornRevisionCommitCountData
161|VornRevisionCommitRevisionEventData|id16, id16, hash, u64, hash, hash
162|VornRevisionInfoEventData|id16, hash, u64, 2 hashes
163|VornRevisionInfoDeltaEventData|text, u64, enum5, u8, u8, u8, text
164|VornRevisionDiffFileEventData|text, enum5, u8, u8, address, address, text
165||hash
166||id16, id16
167|VornRevisionHistoryEntryEventData|hash, u64, 2 hashes
168||u64
169||text, enum5, u64, u8, u8, u8
170||u64
171||u64
172||u64, u64
173||u64
174||hash, u64
175||u64
176||u64
177|VornRevisionResolveEventData|id16, id16, enum3, u64, hash, u8, u8
178|VornRevisionSyncTargetEventData|text, id16, id16, text, hash, u64, hash, u64, u8, u8, u8, u8
179|VornRevisionSyncFileEventData|text, u64, enum5, u8
180|VornRepositoryCloneCountData|VornRepositoryCloneCountData
181|VornRevisionSyncRevisionEventData|id16, hash, u64, u8, u8
182|VornRevisionBisectEventData|u64, u64, u64, u8
183||id16
184||id16
185|VornNotificationBranchPushedEventData|hash, u64, id16, text
186||text, id16, array of text
187||text, id16, array of text
188||id16
189||id16
190||text
191|VornSharedStoreInfoEventData|u8, array of text, array of text, array of u8
192|VornSharedStoreListEventData|array of VornSharedStoreListItem
193||text, id16, u64
194||u64
195|VornStoragePutItemCompleteEventData|u64, address, error detail, u8, u8
196|VornStorageGetHeaderEventData|u64, address, u64
197|VornStorageGetDataEventData|u64, address, u64, text
198|VornStorageGetItemCompleteEventData|u64, address, error detail
199|VornStorageGetMetadataItemCompleteEventData|u64, address, fragment header, error detail
200|VornStorageCopyItemCompleteEventData|u64, id16, id16, address, id16, error detail
201|VornStorageObliterateItemCompleteEventData|u64, address, u8, u8, u8, u8, error detail
202|VornStorageUploadItemCompleteEventData|u64, address, u8, error detail
203||u64
204|VornRevisionTreeResolvePathCompleteEventData|u64, u32, id16, hash, enum5
205|VornRevisionTreeChildEventData|u64, u32, text, u32, u32, u32, u16, u64, address, enum5
206|VornRevisionTreeNodeInfoEventData|u64, u32, id16, hash, text, u32, u32, u32, u16, u64, address, id16, enum5
207|VornRevisionTreeNodePathEventData|u64, id16, hash, text, enum5
208||u64, u32, enum5
209|VornRevisionTreeDeleteCompleteEventData|u64, u64, enum5
210||u64, u32, enum5
211||u64, u32, enum5
212||u64, enum5
213|VornRevisionTreeMetadataGetCompleteEventData|u64, text, metadata value, enum5
214||u64, hash, hash, enum5
215||u64, enum5
216||u64, id16, hash, enum5
217|VornRevisionTreeInfoEventData|u64, id16, hash, 2 hashes, u64, text, u32, enum5
218||u64, hash, error detail
219||u64, error detail
220||u64, hash, error detail
221|VornStorageMutableListEntryEventData|u64, hash, hash
222||u64, error detail
223|(garbage collection: eviction begin)|u64
224|(garbage collection: eviction progress)|u64
225|(garbage collection: eviction end)|u64
226|(garbage collection: compaction begin)|u64
227|(garbage collection: compaction progress)|u64
228|(garbage collection: compaction end)|u64
229||u64, enum5
230|VornRevisionTreeMetadataClearCompleteEventData|u64, u8, enum5
231|VornRevisionCommitStatsEventData|u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64
232||u64, u64, u64
233|VornServiceStatusEventData|u8, text, u64, u32, u32
234||log level, text
235||u64, u64, u64
236|VornStorageGetFragmentEventData|u64, address, u64, fragment header, text
237|VornFileAuditEventData|id16, hash, u32, u32, enum16
238||id16, text, u8, u8
239||enum3
240||id16
241||id16, text, text
242||id16, text
"""

GROUPS = {
    "VornRepositoryDumpBeginEventData": [17, 28, 32, 43, 48, 52, 54, 57, 60, 63, 106, 111, 142, 166],
    "VornBranchMergeIntoFileEventData": [34, 169],
    "VornFileDependencyAddBeginEventData": [37, 68, 70, 87, 90, 155, 172],
    "VornBranchMergeIntoRevisionEventData": [39, 174],
    "VornBranchMergeStartEndEventData": [45, 47, 56],
    "VornBranchPushRevisionUpdateBeginEventData": [66, 71],
    "VornLayerAddEventData": [114, 115],
    "VornLockFileAcquireBeginEventData": [122, 128],
    "VornNotificationResourceLockedEventData": [186, 187],
    "VornRevisionTreeAddCompleteEventData": [208, 210, 211],
    "VornRevisionTreeCloseCompleteEventData": [212, 215, 229],
    "VornRevisionTreeCommitCompleteEventData": [214, 216],
    "VornStorageMutableCompareAndSwapItemCompleteEventData": [218, 220],
    "VornStorageMutableListItemCompleteEventData": [219, 222],
    "VornAuthPendingEventData": [232, 235],
}

# Labelled rows without a type name of their own.
LABELS = {
    5: "VornStreamEndEventData",
    223: "VornGcEvictionBeginEventData",
    224: "VornGcEvictionProgressEventData",
    225: "VornGcEvictionEndEventData",
    226: "VornGcCompactionBeginEventData",
    227: "VornGcCompactionProgressEventData",
    228: "VornGcCompactionEndEventData",
}

# Records nested in payloads (field kinds as above).
NESTED = [
    ("VornBranchDiffNodeData", "enum5, text, u8, text"),
    ("VornBranchSwitchData", "id16, text, hash, hash, hash, bool"),
    ("VornFileResetCountData", "u64, u64, u64, u64"),
    ("VornFileStageCountData", "u64, u64, u64, u64, u64, u64, u64, u64, u64"),
    ("VornFileUnstageCountData", "u64, u64, u64, u64, u64"),
    ("VornRepositoryCloneCountData", "u64, u64, u64, u64, u64, u64, u64, u64, u8"),
    ("VornRevisionCommitCountData", "u64, u64, u64, u64, u64, u64, u64, u64, u64, u8"),
    ("VornRepositoryVerifyFragmentMatchEventData", "u32, u32, id16, hash, id16, u32, u32, u64, u32, u32, u64"),
    ("VornLinkEntryEventData", "id16, u32, text, u32, text, id16, u8, hash, u32"),
    ("VornSharedStoreListItem", "text, text, array of text, array of instance ids"),
]

# Field names where the event module itself defines the record.
FIELD_NAMES = {
    "VornCompleteEventData": ["status", "detail"],
    "VornMetadataEventData": ["key", "value"],
    "VornLogEventData": ["level", "reserved", "timestamp", "target", "message"],
    "VornStreamEndEventData": ["value"],
}

# Declarations added to a record (defined by hand in event.cpp).
EXTRA = {
    "VornMetadataEventData": [
        "// The value bytes read as the given type (1 to 6); any other type code",
        "// keeps the bytes as a binary value.",
        "static std::expected<VornMetadataEventData, metadata::MetadataError> make(std::string_view key,",
        "                                                                         std::span<const uint8_t> value,",
        "                                                                         uint32_t type);",
    ],
}

SCALARS = {
    "text": "VornString",
    "id16": "Id16",
    "hash": "Hash",
    "address": "Address",
    "fragment header": "Fragment",
    "error detail": "VornErrorDetail",
    "metadata value": "VornMetadata",
    "log level": "VornLogLevel",
    "u8": "uint8_t",
    "u16": "uint16_t",
    "u32": "uint32_t",
    "u64": "uint64_t",
    "bool": "bool",
    "enum3": "VornEnum<3>",
    "enum4": "VornEnum<4>",
    "enum5": "VornEnum<5>",
    "enum16": "VornEnum<16>",
    "instance ids": "Id16",
    "branch points": "VornBranchPoint",
}
INIT = {"uint8_t", "uint16_t", "uint32_t", "uint64_t", "bool"}


def field_types(kinds):
    out = []
    for kind in [k.strip() for k in kinds.split(",")]:
        if kind == "2 hashes":
            out += ["Hash", "Hash"]
        elif kind.startswith("array of "):
            inner = kind[len("array of "):]
            out.append("VornArray<%s>" % SCALARS.get(inner, inner))
        elif kind in SCALARS:
            out.append(SCALARS[kind])
        elif kind.startswith("Vorn"):
            out.append(kind)
        else:
            raise SystemExit("unknown field kind: %r" % kind)
    return out


def record(name, kinds):
    names = FIELD_NAMES.get(name)
    lines = ["struct %s {" % name]
    for i, t in enumerate(field_types(kinds)):
        fname = names[i] if names else "f%d" % i
        lines.append("  %s %s%s;" % (t, fname, "{}" if t in INIT else ""))
    for extra in EXTRA.get(name, []):
        lines.append("  " + extra)
    lines.append("  bool operator==(const %s&) const = default;" % name)
    lines.append("};")
    return "\n".join(lines)


def main():
    rows = []
    for line in ROWS.strip().splitlines():
        idx, typ, fields = line.split("|")
        rows.append((int(idx), typ.strip(), fields.strip()))
    assert [r[0] for r in rows] == list(range(len(rows)))

    carrier = {members[0]: name for name, members in GROUPS.items()}
    in_group = {i for members in GROUPS.values() for i in members}
    types, defined = [], set(n for n, _ in NESTED)
    records = []
    for idx, typ, fields in rows:
        if idx in carrier:
            name = carrier[idx]
        elif idx in LABELS:
            name = LABELS[idx]
        elif typ and not typ.startswith("(") and idx not in in_group:
            name = typ
        else:
            name = "VornEvent%dData" % idx
        types.append(name)
        if name in defined:
            continue
        defined.add(name)
        records.append("// Variant %d.\n%s" % (idx, record(name, fields)))

    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = os.path.join(here, "..", "src", "event")
    os.makedirs(out_dir, exist_ok=True)
    banner = "// Written by vorn-revision/tools/gen_event_catalogue.py; edit the script, not this file.\n"

    with open(os.path.join(out_dir, "catalogue_records.inc"), "w") as f:
        f.write(banner + "// Inside namespace vorn_revision::event, after the field value types.\n\n")
        for name, kinds in NESTED:
            f.write(record(name, kinds) + "\n\n")
        f.write("\n\n".join(records) + "\n")

    with open(os.path.join(out_dir, "catalogue_variants.inc"), "w") as f:
        f.write(banner + "// X(index, payload type), in variant order.\n")
        f.write("#define VORN_EVENT_VARIANTS(X) \\\n")
        f.write(" \\\n".join("  X(%d, %s)" % (i, t) for i, t in enumerate(types)) + "\n")


main()
