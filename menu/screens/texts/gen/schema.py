"""The shape of the menu's text tables, the same for every language: the
windows with their frames and control ranges, the kind of every control,
the texts screens keep beside the tables, and the messages message boxes
show.

Nothing here is a text or a place: those are each language's table
(menu/screens/texts/NN_name.txt).
"""

CAPTIONS, LABELS, MESSAGES = 53, 726, 329

# Frames of the windows, as the window system draws them around the client
# area that control rectangles are relative to:
#   dialog  caption bar and border (style 0x00CF0000)
#   border  a border only (the tip box, the popup menus)
#   plain   no frame (hubs, bars, full-screen windows)
FRAMES = ("dialog", "border", "plain")

# id, class, frame, (first, last control id) or None. The ranges follow the
# screens; ids 339-341 are laid out as MACWND's (NETSET puts its own 339-341
# elsewhere) and 677 as RESTOREWND's (OUTPUTWND places its list by 667).
WINDOWS = [
    (0, "LOGOWND", "plain", None),
    (1, "MSGBOX", "dialog", (0, 2)),
    (2, "TIPBOX", "border", None),
    (3, "KIVWIN", "plain", None),
    (4, "LOGOPLACE", "plain", None),
    (5, "ALARMINFO", "dialog", (3, 5)),
    (6, "PLAYSEARCH", "dialog", (6, 31)),
    (7, "PLAYCTRL", "dialog", (32, 42)),
    (8, "PTZCTRL", "plain", (43, 66)),
    (9, "ADJUSTBAR", "plain", (67, 75)),
    (10, "USERLOGIN", "dialog", (76, 82)),
    (11, "MAINMENU", "plain", (83, 102)),
    (12, "POPMENU", "border", None),
    (13, "POPMENU", "border", None),
    (14, "POPMENU", "border", None),
    (15, "POPMENU", "border", None),
    (16, "POPMENU", "border", None),
    (17, "AVCPLAY", "plain", None),
    (18, "POPMENU", "border", None),
    (19, "AVCBAR", "plain", (103, 116)),
    (20, "SYSINFOWND", "plain", (117, 128)),
    (21, "DISKINFO", "dialog", (129, 134)),
    (22, "LOGINFO", "dialog", (135, 148)),
    (23, "VERSIONWND", "dialog", (149, 159)),
    (24, "CONNECTWND", "dialog", (160, 161)),
    (25, "SYSSET", "plain", (162, 181)),
    (26, "NORMALSET", "dialog", (182, 199)),
    (27, "PICTURESET", "dialog", (200, 232)),
    (28, "RECORDSET", "dialog", (233, 277)),
    (29, "UARTSET", "dialog", (278, 304)),
    (30, "NETSET", "dialog", (305, 338)),
    (31, "MACWND", "dialog", (339, 350)),
    (32, "SMTPWND", "dialog", (351, 366)),
    (33, "ALARMSET", "dialog", (367, 409)),
    (34, "MOTIONDCT", "dialog", (410, 455)),
    (35, "REGIONSET", "plain", (456, 456)),
    (36, "LOCALDISP", "dialog", (457, 483)),
    (37, "CHNAMEWND", "dialog", (484, 501)),
    (38, "RECORDCTRL", "dialog", (502, 533)),
    (39, "EXPCTRL", "dialog", (534, 543)),
    (40, "ALARMCTRL", "dialog", (544, 579)),
    (41, "AVCSET", "plain", (580, 593)),
    (42, "USERMANAGE", "dialog", (594, 599)),
    (43, "USERACCOUNT", "dialog", (600, 608)),
    (44, "MODACCOUNT", "dialog", (609, 613)),
    (45, "CHANGEPSD", "dialog", (614, 623)),
    (46, "DISKWND", "dialog", (624, 644)),
    (47, "SYSCONFIG", "dialog", (645, 653)),
    (48, "OUTPUTWND", "dialog", (654, 669)),
    (49, "RESTOREWND", "dialog", (670, 680)),
    (50, "BAKSEARCH", "dialog", (681, 706)),
    (51, "BAKUPWND", "dialog", (707, 721)),
    (52, "EXITSYS", "dialog", (722, 725)),
]
assert [w[0] for w in WINDOWS] == list(range(CAPTIONS))

# What a control is, for the fit of its label and for the review sheets:
#   label   a text STATIC: the label must fit the rectangle
#   centred a text STATIC under a picture button, centred: must fit
#   button  a push button: its text must fit within its 2-pixel frame
#   toggle  a toggle button ("1" ... "8"): as a button
#   check   a check box: a 15-pixel box and 2 pixels before the text
#   list    a LISTBOX whose label is its header line: within its frame
#   edit, combo, ip, date, time, plan, slider: fields, no label
#   image   a picture (button or STATIC): its label, if any, is not drawn
#   tip     a picture button whose label is its tool tip: sized to the text
#   none    a rectangle of the tables that no screen creates a control for
KINDS = ("label", "centred", "button", "toggle", "check", "list", "edit", "combo", "ip", "date", "time", "plan",
         "slider", "image", "tip", "none")

_KIND_LIST = """
0-2 button
3 list; 4-5 button
6 label; 7 date; 8 label; 9 time; 10 label; 11 time; 12 label; 13 combo; 14 label; 15 combo; 16 label;
17-24 toggle; 25 button; 26 list; 27 image; 28 label; 29 image; 30-31 button
32 slider; 33 none; 34-42 tip
43-49 image; 50-53 label; 54 slider; 55 button; 56 label; 57 none; 58 label; 59 none; 60 label; 61 combo;
62 button; 63 label; 64 button; 65 edit; 66 button
67 image; 68 slider; 69 label; 70 slider; 71 label; 72 slider; 73 label; 74 slider; 75 label
76 label; 77 combo; 78 label; 79 edit; 80 label; 81-82 button
83-91 image; 92-100 centred; 101 image; 102 label
103 slider; 104-109 tip; 110 slider; 111-114 tip; 115 label; 116 tip
117-121 image; 122-126 centred; 127 image; 128 label
129 list; 130-133 label; 134 button
135 label; 136 combo; 137 label; 138 date; 139 time; 140 label; 141 date; 142 time; 143 list; 144 image;
145 label; 146 image; 147-148 button
149-158 label; 159 button
160 list; 161 button
162-170 image; 171-179 label; 180 image; 181 label
182 label; 183 date; 184 time; 185 label; 186 combo; 187 button; 188 label; 189 combo; 190 label; 191 combo;
192 label; 193 combo; 194 label; 195 edit; 196 label; 197 combo; 198-199 button
200 label; 201 combo; 202 label; 203 combo; 204 label; 205 combo; 206 label; 207 combo; 208 label; 209 combo;
210 label; 211 combo; 212 label; 213 none; 214 label; 215 edit; 216 label; 217 none; 218 check; 219 button;
220 check; 221 button; 222 label; 223-230 toggle; 231-232 button
233 label; 234 combo; 235 label; 236 edit; 237 label; 238 label; 239 combo; 240 label; 241 combo; 242 check;
243 plan; 244 label; 245 plan; 246-248 check; 249 plan; 250 label; 251 plan; 252-254 check;
255 plan; 256 label; 257 plan; 258-260 check; 261 plan; 262 label; 263 plan; 264-266 check;
267 label; 268-275 toggle; 276-277 button
278 label; 279 combo; 280 label; 281 edit; 282 label; 283 combo; 284 label; 285 combo; 286 label; 287 combo;
288 label; 289 combo; 290 label; 291 combo; 292 label; 293 combo; 294 label; 295-302 toggle; 303-304 button
305 label; 306 ip; 307 label; 308 ip; 309 button; 310 label; 311 ip; 312 button; 313 label; 314 ip;
315 label; 316 edit; 317 label; 318 edit; 319 label; 320 combo; 321 label; 322 edit; 323 label; 324 edit;
325 label; 326 edit; 327 label; 328 edit; 329 check; 330 label; 331 ip; 332 button; 333 label; 334 edit;
335 label; 336 edit; 337-338 button
339 edit; 340 label; 341 edit; 342 label; 343 edit; 344 label; 345 edit; 346 label; 347 edit; 348 label;
349 edit; 350 button
351 check; 352 button; 353 label; 354 edit; 355 label; 356 edit; 357 label; 358 edit; 359 label; 360 edit;
361 label; 362 edit; 363 label; 364 edit; 365-366 button
367 label; 368 combo; 369 label; 370 combo; 371 label; 372 edit; 373 label; 374 check; 375 label;
376-383 toggle; 384 label; 385-386 toggle; 387 label; 388 combo; 389 plan; 390 label; 391 plan;
392-393 check; 394 plan; 395 label; 396 plan; 397-398 check; 399 label; 400-407 toggle; 408-409 button
410 label; 411 combo; 412 label; 413 combo; 414 label; 415 button; 416 label; 417 edit; 418 label;
419 label; 420-427 toggle; 428 label; 429-430 toggle; 431 label; 432 combo; 433 label; 434 combo;
435 plan; 436 label; 437 plan; 438-439 check; 440 plan; 441 label; 442 plan; 443-444 check; 445 label;
446-453 toggle; 454-455 button
456 image
457 label; 458 button; 459 check; 460 label; 461 none; 462 label; 463 none; 464 check; 465 label; 466 edit;
467 label; 468 label; 469-476 toggle; 477 label; 478-479 toggle; 480 label; 481 toggle; 482-483 button
484 label; 485 edit; 486 label; 487 edit; 488 label; 489 edit; 490 label; 491 edit; 492 label; 493 edit;
494 label; 495 edit; 496 label; 497 edit; 498 label; 499 edit; 500-501 button
502 label; 503-511 toggle; 512 label; 513-521 toggle; 522 label; 523-531 toggle; 532-533 button
534 label; 535 combo; 536 label; 537 combo; 538 check; 539 label; 540-541 toggle; 542-543 button
544 label; 545-553 toggle; 554 label; 555-563 toggle; 564 label; 565-573 toggle; 574 label; 575-577 toggle;
578-579 button
580-585 image; 586-591 centred; 592 image; 593 label
594 list; 595-599 button
600 label; 601 edit; 602 label; 603 edit; 604 label; 605 edit; 606 list; 607-608 button
609 label; 610 edit; 611 list; 612-613 button
614 label; 615 edit; 616 label; 617 edit; 618 label; 619 edit; 620 label; 621 edit; 622-623 button
624-628 label; 629-632 image; 633 label; 634 combo; 635 label; 636 combo; 637 button; 638-643 label;
644 button
645 label; 646 combo; 647 button; 648 check; 649 label; 650 combo; 651 time; 652-653 button
654 label; 655 slider; 656 label; 657 label; 658 slider; 659 label; 660 label; 661 slider; 662 label;
663 label; 664 slider; 665 label; 666 label; 667 slider; 668 label; 669 button
670-678 check; 679-680 button
681 label; 682 date; 683 label; 684 time; 685 label; 686 time; 687 label; 688 combo; 689 label; 690 combo;
691 label; 692-699 toggle; 700 button; 701 list; 702 image; 703 label; 704 image; 705-706 button
707-708 list; 709-713 label; 714-721 button
722 label; 723 combo; 724-725 button
"""


def _kinds():
    kinds = [None] * LABELS
    for item in _KIND_LIST.replace("\n", ";").split(";"):
        item = item.strip()
        if not item:
            continue
        ids, kind = item.split()
        first, _, last = ids.partition("-")
        assert kind in KINDS, item
        for i in range(int(first), int(last or first) + 1):
            assert kinds[i] is None, i
            kinds[i] = kind
    missing = [i for i, k in enumerate(kinds) if k is None]
    assert not missing, missing
    return kinds


KIND = _kinds()


def window_of(control):
    """The window whose layout holds a control id."""
    for wid, _, _, rng in WINDOWS:
        if rng and rng[0] <= control <= rng[1]:
            return wid
    raise KeyError(control)


# Texts screens keep beside the tables, by key, in the order of the C++
# enumeration lang_extra_t (menu/core/lang/lang_desc.h). A language leaves
# out what is English's in it.
EXTRAS = [
    "netset.dhcp",            # NETSET's DHCP check box 339
    "netset.upnp",            # NETSET's UPnP check box 341
    "netset.ddns_submit",     # NETSET's DDNS register button 340
    "netset.ddns_failed",     # the registration's failure box
    "netset.ddns_done",       # the registration's success box
    "output.tv",              # OUTPUTWND's device list: TV
    "output.vga",             # OUTPUTWND's device list: VGA
    "output.device_question",  # OUTPUTWND's countdown box for a device change
    "backup.all",             # BAKUPWND's record type of a range of all types
    "disk.tip",               # the disk tip of an unformatted disk
    "backup.stopped",         # BAKUPWND's result of a job that was stopped
    "backup.empty",           # BAKUPWND's refusal of a job without files
    "netset.text_refused",    # NETSET's box for a text the recorder cannot store ("%s": the field)
    "disk.damaged",           # a disk's damaged partition ("%d": 1-4), in DISKWND and the start's notice
    "disk.no_answer",         # the notice of a disk that does not answer while another records, after its name
    "disk.index_question",    # the question to initialise a disk whose index partition is damaged (YES/NO; the box titled with its name)
    "disk.not_responding",    # a disk that does not answer: DISKWND's type, the notice while nothing records, after its name
]

# Message boxes and tip boxes keep at most 63 bytes of their text. The
# messages they show, with the widest argument each placeholder takes (a
# count or percentage of three digits, an 8-byte user name).
BOX_BYTES = 63
ARG_WIDTH = {"d": 3, "u": 3, "s": 8}
BOX_MESSAGES = sorted(set(
    [36, 37, 38] + list(range(80, 100)) + [176, 177, 178, 179] + list(range(191, 199)) +
    list(range(223, 244)) + list(range(282, 294)) + [297, 298, 299, 300]))
BOX_EXTRAS = ["netset.ddns_failed", "netset.ddns_done", "output.device_question", "disk.tip", "backup.stopped",
              "backup.empty", "netset.text_refused", "disk.damaged", "disk.no_answer", "disk.index_question",
              "disk.not_responding"]
# A box draws its text on one line from 16 pixels into its 420-pixel
# window: 400 pixels are left for it. The disk notices put a disk's name
# ("HARD DISK1: ", message 180 and ": ") before the words that follow it.
BOX_TEXT_WIDTH = 400
BOX_NAMED_EXTRAS = ["disk.damaged", "disk.no_answer", "disk.not_responding"]

# Texts the screens give their controls at run time rather than as their
# table labels, by where they show: ("control", id, kind) measured against
# the control's rectangle as the kind leaves room (ROOM of check_texts.py),
# ("window", id, "popup") against a popup menu's window rectangle,
# ("left_of", id, kind, x) in the room from x to control id's left edge,
# ("width", id, kind, w) in a width the screen gives control id. Each
# text is a message index, "extra:KEY", or a text written in the code
# (ASCII, the same in every language). The checker measures each in every
# language's font; a misfit stops the build.
_CHANNELS = [29] + list(range(44, 52))
_WEEKDAYS = [29] + list(range(157, 163)) + [156]
RUNTIME = [
    # Message boxes: CONFIRM, CANCEL, YES, NO at control rectangles 0-2.
    (("control", 0, "button"), [0, 2]),
    (("control", 1, "button"), [0, 1]),
    (("control", 2, "button"), [1, 3]),
    # The alarm window's EXIT; the login dialog's message line and buttons.
    (("control", 5, "button"), [7]),
    (("control", 80, "label"), [196, 197, 198]),
    (("control", 81, "button"), [0]),
    (("control", 82, "button"), [1]),
    # The recording search: play mode and record type lists.
    (("control", 13, "combo"), [27, 28]),
    (("control", 15, "combo"), [29, 30, 31, 32]),
    # The PTZ bar: the mode buttons and list.
    (("control", 55, "button"), [8, 167, 10]),
    (("control", 62, "button"), [9, 168, 11]),
    (("control", 61, "combo"), [163, 164, 165, 166]),
    # The colour bar's words, drawn by the bar at x 15 left of its sliders.
    (("left_of", 68, "label", 15), [39]),
    (("left_of", 70, "label", 15), [40]),
    (("left_of", 72, "label", 15), [41]),
    (("left_of", 74, "label", 15), [42]),
    # Hub tips: the main menu, the information hub, the configuration hub,
    # the advanced setup hub.
    (("control", 102, "label"), [301, 302, 303, 304, 325, 306, 307, 309, 310]),
    (("control", 128, "label"), [311, 312, 313, 314, 315]),
    (("control", 181, "label"), list(range(315, 324))),
    (("control", 593, "label"), [324, 305, 326, 327, 328, 315]),
    # The information windows.
    (("control", 134, "button"), [0]),
    (("control", 136, "combo"), [29] + list(range(244, 250))),
    (("control", 147, "button"), [5]),
    (("control", 148, "button"), [7]),
    (("control", 159, "button"), [0]),
    (("control", 161, "button"), [0]),
    # SYSTEM SETUP.
    (("control", 186, "combo"), [101, 102, 103]),
    (("control", 189, "combo"), [" -"]),
    (("control", 191, "combo"), [104, 105]),
    (("control", 197, "combo"), ["PAL", "NTSC"]),
    (("control", 198, "button"), [6]),
    (("control", 199, "button"), [7]),
    # ENCODING SETUP.
    (("control", 200, "label"), [43]),
    (("control", 201, "combo"), _CHANNELS),
    (("control", 203, "combo"), [106, 107]),
    (("control", 205, "combo"), ["CIF", "HALF D1", "D1"]),
    (("control", 207, "combo"), [108, 109]),
    (("control", 209, "combo"), list(range(110, 116))),
    (("control", 211, "combo"), ["64Kbps", "128Kbps", "256Kbps", "384Kbps", "512Kbps", "768Kbps"]),
    (("control", 219, "button"), [4]),
    (("control", 221, "button"), [4]),
    (("control", 222, "label"), [100]),
    (("control", 231, "button"), [6]),
    (("control", 232, "button"), [7]),
    # RECORDING SETUP.
    (("control", 234, "combo"), [123, 124]),
    (("control", 237, "label"), [13]),
    (("control", 238, "label"), [43]),
    (("control", 239, "combo"), _CHANNELS),
    (("control", 241, "combo"), _WEEKDAYS),
    (("control", 267, "label"), [100]),
    (("control", 276, "button"), [6]),
    (("control", 277, "button"), [7]),
    # PTZ SETUP.
    (("control", 278, "label"), [43]),
    (("control", 279, "combo"), _CHANNELS),
    (("control", 283, "combo"), ["Pelco_D1", "Pelco_D2", "Pelco_D3", "Pelco_P1", "Pelco_P2", "Pelco_P3"]),
    (("control", 285, "combo"), ["1200bps", "2400bps", "4800bps", "9600bps", "19200bps", "38400bps", "57600bps",
                                 "115200bps"]),
    (("control", 291, "combo"), [125, 126, 127]),
    (("control", 293, "combo"), [125, "Xon/Xoff", 128]),
    (("control", 294, "label"), [100]),
    (("control", 303, "button"), [6]),
    (("control", 304, "button"), [7]),
    # NETWORK SETUP, MAC ADDRESS and EMAIL SETUP.
    # The DHCP check box at label 305's place sizes itself to its text; the
    # UPnP box stands 200 pixels right of it.
    (("width", 305, "check", 200), ["extra:netset.dhcp"]),
    (("control", 320, "combo"), [129]),
    (("control", 332, "button"), [94]),
    (("control", 337, "button"), [6]),
    (("control", 338, "button"), [7]),
    (("control", 350, "button"), [0]),
    (("control", 365, "button"), [0]),
    (("control", 366, "button"), [1]),
    # ALARM SETUP and VIDEO DETECTION SETUP.
    (("control", 368, "combo"), [29] + list(range(130, 138))),
    (("control", 370, "combo"), [146, 147]),
    (("control", 373, "label"), [12]),
    (("control", 388, "combo"), _WEEKDAYS),
    (("control", 399, "label"), [100]),
    (("control", 408, "button"), [6]),
    (("control", 409, "button"), [7]),
    (("control", 410, "label"), [43]),
    (("control", 411, "combo"), _CHANNELS),
    (("control", 413, "combo"), [279, 280]),
    (("control", 415, "button"), [4]),
    (("control", 418, "label"), [12]),
    (("control", 432, "combo"), _WEEKDAYS),
    (("control", 434, "combo"), list(range(148, 153))),
    (("control", 445, "label"), [100]),
    (("control", 454, "button"), [6]),
    (("control", 455, "button"), [7]),
    # LOCAL DISPLAY and CHANNEL NAME.
    (("control", 458, "button"), [4]),
    (("control", 467, "label"), [12]),
    (("control", 482, "button"), [6]),
    (("control", 483, "button"), [7]),
    (("control", 500, "button"), [6]),
    (("control", 501, "button"), [7]),
    # The control windows.
    (("control", 532, "button"), [0]),
    (("control", 533, "button"), [7]),
    (("control", 535, "combo"), [169, 170, 280, 279, 278]),
    (("control", 542, "button"), [0]),
    (("control", 543, "button"), [7]),
    (("control", 578, "button"), [0]),
    (("control", 579, "button"), [7]),
    # The user windows.
    (("control", 599, "button"), [7]),
    (("control", 607, "button"), [0]),
    (("control", 608, "button"), [7]),
    (("control", 612, "button"), [0]),
    (("control", 613, "button"), [7]),
    (("control", 622, "button"), [0]),
    (("control", 623, "button"), [7]),
    # The maintenance windows.
    (("control", 634, "combo"), list(range(180, 188))),
    (("control", 636, "combo"), [190]),
    (("control", 639, "label"), [188, 189, "extra:disk.damaged", "extra:disk.not_responding"]),
    (("width", 1, "label", BOX_TEXT_WIDTH), ["extra:disk.index_question"]),
    (("control", 644, "button"), [0]),
    (("control", 646, "combo"), [153]),
    (("control", 650, "combo"), list(range(154, 163))),
    (("control", 652, "button"), [0]),
    (("control", 653, "button"), [7]),
    (("control", 669, "button"), [0]),
    (("control", 679, "button"), [0]),
    (("control", 680, "button"), [7]),
    # EXIT SYSTEM.
    (("control", 723, "combo"), [294, 295, 296]),
    (("control", 724, "button"), [0]),
    (("control", 725, "button"), [1]),
    # The popup menus: the live view's, its channel and quad pages, and
    # the playback window's.
    (("window", 12, "popup"), list(range(14, 27))),
    (("window", 13, "popup"), list(range(44, 52))),
    (("window", 14, "popup"), [60, 61]),
    (("window", 18, "popup"), [64, 65, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77]),
]
