// The menu's window controls: BUTTON and DBUTTON, STATIC, EDIT, LISTBOX and
// COMBOBOX, registered in place of the window system's stock classes of the
// same names (the window system has none). Each is one class with one
// message procedure; its per-window record hangs on the window's private
// pointer and its state word is the window's flag word, so the window-tree
// dump shows it. A control changes state, asks for painting and draws only
// on WM_PAINT and WM_NCPAINT (a label told by its button draws its text at
// once, as does STM_SETTEXTNOW); it tells its parent by WM_COMMAND: the
// notification code in the high word of wParam, its id in the low word and
// itself in lParam. Texts are drawn and measured in the parent's font.
//
// Control messages are the Win32 numbers plus 0xF000, with the menu's own
// additions. See docs/menu_controls.md.
#pragma once

#include <cstdint>

#include "menu/core/lang/lang_desc.h"
#include "winsys/device.h"
#include "winsys/types.h"

namespace kiv::menu {

using winsys::ATOM;
using winsys::DWORD;
using winsys::GdImage;
using winsys::HBRUSH;
using winsys::HDC;
using winsys::HWND;
using winsys::LPARAM;
using winsys::LRESULT;
using winsys::RECT;
using winsys::UINT;
using winsys::WPARAM;

// The key that starts editing a field (the panel's edit key).
constexpr int VK_EDIT = 22;

// ---- Shared frames ------------------------------------------------------------------

// A 2-pixel frame along the inside of the rectangle: four filled strips.
void FrameRect2(HDC dc, const RECT* rc, HBRUSH brush);
// The same with its four corner pixels in system colour 1: a rounded frame.
void FrameRectRound(HDC dc, const RECT* rc, HBRUSH brush);

// ---- Registration (each returns the class atom, 0 when it exists already) ------------

ATOM MwRegisterButtonControl();    // BUTTON
ATOM MwRegisterDButtonControl();   // DBUTTON: BUTTON with double clicks
ATOM MwRegisterStaticControl();    // STATIC
ATOM MwRegisterEditControl();      // EDIT
ATOM MwRegisterListboxControl();   // LISTBOX
ATOM MwRegisterComboboxControl();  // COMBOBOX
ATOM MwRegisterDatectrlControl();   // DATECTRL
ATOM MwRegisterTimectrlControl();   // TIMECTRL
ATOM MwRegisterPlanctrlControl();   // PLANCTRL
ATOM MwRegisterIpaddressControl();  // IPADDRESS
ATOM MwRegisterPopmenuControl();    // POPMENU
ATOM MwRegisterSliderControl();     // SLIDER
ATOM MwRegisterPresskeyControl();   // PRESSKEY
ATOM MwRegisterTooltipControl();    // TOOLTIP

LRESULT button_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT static_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT edit_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT listbox_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT combobox_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT datectrl_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT timectrl_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT planctrl_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT ipaddress_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT popmenu_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT slider_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT presskey_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT tooltip_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// ---- Creation by control id -----------------------------------------------------------

// A child control of `parent` with the text labels[id] at control rectangle
// id of the descriptor (relative to the parent's client area); `param` is
// the create parameter (an image set, an image). Null for an id outside
// the tables, a missing descriptor or a window that could not be created.
HWND ctrl_create_desc(const lang_desc_t* desc, HWND parent, const char* cls, int id, DWORD style, void* param);
// The same at a rectangle of the caller's (a table rectangle moved or
// resized), with the label of `id`.
HWND ctrl_create_rect(const lang_desc_t* desc, HWND parent, const char* cls, int id, DWORD style, void* param,
                      const win_rect_t& rc);
// The descriptor in force: the language part points the controls at its
// word of the current descriptor when the program starts (null: none).
void ctrl_use_descriptor(const lang_desc_t* const* current);
// ctrl_create_desc with the descriptor in force when the control is made.
HWND ctrl_create(HWND parent, const char* cls, int id, DWORD style, void* param);

// ---- BUTTON and DBUTTON ------------------------------------------------------------------

// Styles (the low 16 bits; WS_BORDER and WS_DISABLED are the window system's).
constexpr DWORD BS_TOGGLE = 0x0002;        // toggle button; BM_SETCHECK alone changes it
constexpr DWORD BS_AUTOTOGGLE = 0x0004;    // toggle button that a click toggles
constexpr DWORD BS_CHECKBOX = 0x0008;      // check box; BM_SETCHECK alone changes it
constexpr DWORD BS_AUTOCHECKBOX = 0x0010;  // check box that a click toggles
constexpr DWORD BS_IMAGES = 0x0040;        // the image set is the create parameter
constexpr DWORD BS_IMAGEONLY = 0x0080;     // draws the image set instead of face and text
constexpr DWORD BS_TEXTLEFT = 0x0100;      // text left, centred vertically
constexpr DWORD BS_TEXTCENTER = 0x0400;    // text centred both ways
constexpr DWORD BS_TEXTBOTTOM = 0x1000;    // text centred horizontally, at the bottom
constexpr DWORD BS_TEXTALIGN = BS_TEXTLEFT | BS_TEXTCENTER | BS_TEXTBOTTOM;
constexpr DWORD BS_PUSHNOTIFY = 0x4000;   // BN_PUSHED and BN_UNPUSHED
constexpr DWORD BS_HOVERNOTIFY = 0x8000;  // BN_HOVER and BN_LEAVE

// State word.
constexpr uint32_t BST_PRESSED = 0x01;
constexpr uint32_t BST_FOCUSED = 0x02;
constexpr uint32_t BST_DISABLED = 0x04;
constexpr uint32_t BST_CHECKED = 0x10;
constexpr uint32_t BST_HOVER = 0x20;      // the mouse is over it and it holds the capture
constexpr uint32_t BST_HOVERSENT = 0x40;  // BN_HOVER was sent, BN_LEAVE is owed

// Notifications to the parent.
constexpr unsigned BN_CLICKED = 0;
constexpr unsigned BN_PUSHED = 2;
constexpr unsigned BN_UNPUSHED = 3;
constexpr unsigned BN_SETFOCUS = 6;
constexpr unsigned BN_KILLFOCUS = 7;
constexpr unsigned BN_HOVER = 0x1015;
constexpr unsigned BN_LEAVE = 0x1016;
// Codes to a linked label.
constexpr unsigned BLN_DISABLED = 4, BLN_NORMAL = 8, BLN_HOVER = 9, BLN_FOCUS = 0xA, BLN_PUSHED = 0xB;

constexpr UINT BM_GETCHECK = 0xF0B1;   // 1 checked, 0 not
constexpr UINT BM_SETCHECK = 0xF0B2;   // wParam 1 set, 0 clear
constexpr UINT BM_SETLINK = 0xF0C2;    // lParam the label (a STATIC of kind SS_LINKED)
constexpr UINT BM_SETIMAGES = 0xF0C8;  // wParam the image set

// The images of an image button by state; a missing one falls back to normal.
struct button_images_t {
  const GdImage* normal = nullptr;
  const GdImage* hover = nullptr;
  const GdImage* pressed = nullptr;
  const GdImage* focused = nullptr;
};

// Sizes a check box to its text (text width + 17, position and height
// kept); with `erase` its client area is first filled with stock brush 4.
void button_autosize(HWND hwnd, bool erase);

// ---- STATIC --------------------------------------------------------------------------------

constexpr DWORD SS_CENTER = 0x0002;       // text centred, the size kept (else sized to the text)
constexpr DWORD SS_TRANSPARENT = 0x1000;  // text without background fill, white
constexpr DWORD SS_TEXT = 0x2000;         // plain text
constexpr DWORD SS_IMAGE = 0x4000;        // an image (the create parameter), no text
constexpr DWORD SS_LINKED = 0x8000;       // a button's label: the colour follows the button
constexpr DWORD SS_KIND = 0xF000;

// State word of a linked label: the last code from its button.
constexpr uint32_t STS_NORMAL = 1, STS_HOVER = 2, STS_FOCUS = 4, STS_DISABLED = 8;

constexpr UINT STM_SETIMAGE = 0xF172;    // wParam the image; the old one (-1 without SS_IMAGE)
constexpr UINT STM_GETIMAGE = 0xF173;    // the image (0 without SS_IMAGE)
constexpr UINT STM_SETTEXTNOW = 0xF174;  // lParam the text: drawn at once, neither erased nor resized

// Draws the text at once in the colour of the kind and state (no erase).
void static_draw_text(HWND hwnd, HDC dc);
// Sizes a label to its text (position and height kept); with `erase` its
// client area is first filled (stock brush 12 for SS_TRANSPARENT, else 4).
void static_autosize(HWND hwnd, bool erase);

// ---- EDIT ------------------------------------------------------------------------------------

constexpr DWORD ES_LOWERCASE = 0x0010;  // typed A-Z become a-z
constexpr DWORD ES_PASSWORD = 0x0020;   // shown as '*'
constexpr DWORD ES_NOTIFY = 0x0200;     // EN_SETFOCUS ... EN_STEPUP; keys 107 and 109 go to the parent
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD ES_NUMBER = 0x2000;        // digits only, the value kept in its range
constexpr DWORD ES_CHANGENOTIFY = 0x8000;  // EN_CHANGE

constexpr uint32_t EST_FOCUSED = 0x01;
constexpr uint32_t EST_HOVER = 0x10;
constexpr uint32_t EST_DISABLED = 0x20;
constexpr uint32_t EST_EDITING = 0x40;  // a keyboard was asked for, EM_ENDEDIT not yet come
constexpr uint32_t EST_CARET = 0x80;    // the caret exists
constexpr uint32_t EST_ALLSEL = 0x100;  // the next character replaces the text, backspace clears it

constexpr unsigned EN_SETFOCUS = 0x0101;
constexpr unsigned EN_KILLFOCUS = 0x0102;
constexpr unsigned EN_CHANGE = 0x0201;
constexpr unsigned EN_HOVER = 0x0301;
constexpr unsigned EN_LEAVE = 0x0302;
constexpr unsigned EN_ENTER = 0x0501;
constexpr unsigned EN_STEPDOWN = 0x0701;
constexpr unsigned EN_STEPUP = 0x0702;
constexpr unsigned EN_WANTNUMKBD = 0x1011;
constexpr unsigned EN_WANTCHARKBD = 0x1012;

constexpr UINT EM_LIMITTEXT = 0xF0C5;
constexpr UINT EM_SETPASSWORDCHAR = 0xF0CC;
constexpr UINT EM_SETREADONLY = 0xF0CF;
constexpr UINT EM_GETPASSWORDCHAR = 0xF0D2;  // lParam an int32_t* that gets it
constexpr UINT EM_SETRANGE = 0xF0DA;         // wParam, lParam: the two ends in either order
constexpr UINT EM_SETVALUE = 0xF0DB;         // lParam the value
constexpr UINT EM_GETVALUE = 0xF0DC;
constexpr UINT EM_ENDEDIT = 0x1013;

constexpr int EDIT_CAPACITY = 64;  // characters WM_SETTEXT stores

// ---- LISTBOX -------------------------------------------------------------------------------

constexpr DWORD LBS_BROWSE = 0x0001;      // Enter enters browse mode; 37/39 and clicks notify
constexpr DWORD LBS_MULTISEL = 0x0008;    // Enter and clicks toggle the item
constexpr DWORD LBS_CHECKMARKS = 0x1000;  // LB_GETCHECKMARK and LB_SETCHECKMARK work
constexpr DWORD LBS_NOTIFY = 0x2000;      // LBN_SELCHANGE, LBN_SELCANCEL, LBN_SETFOCUS, LBN_KILLFOCUS
constexpr DWORD LBS_CHECKBOXES = 0x8000;  // every row shows a check box filled when selected

constexpr uint32_t LBST_FOCUSED = 0x01, LBST_CHECKBOXES = 0x04, LBST_HOVER = 0x08, LBST_BROWSE = 0x10;

constexpr unsigned LBN_SELCHANGE = 1;
constexpr unsigned LBN_DBLCLK = 2;
constexpr unsigned LBN_SELCANCEL = 3;
constexpr unsigned LBN_SETFOCUS = 4;
constexpr unsigned LBN_KILLFOCUS = 5;
constexpr unsigned LBN_BROWSEON = 6;
constexpr unsigned LBN_BROWSEOFF = 7;
constexpr unsigned LBN_LEFT = 8;
constexpr unsigned LBN_RIGHT = 9;

constexpr UINT LB_ADDSTRING = 0xF180;
constexpr UINT LB_INSERTSTRING = 0xF181;
constexpr UINT LB_DELETESTRING = 0xF182;
constexpr UINT LB_RESETCONTENT = 0xF184;
constexpr UINT LB_SETSEL = 0xF185;  // wParam the index, lParam 1 select, 0 deselect
constexpr UINT LB_SETCURSEL = 0xF186;
constexpr UINT LB_GETSEL = 0xF187;
constexpr UINT LB_GETCURSEL = 0xF188;
constexpr UINT LB_GETTEXT = 0xF189;  // lParam a buffer of LB_TEXT_BYTES
constexpr UINT LB_GETTEXTLEN = 0xF18A;
constexpr UINT LB_GETCOUNT = 0xF18B;
constexpr UINT LB_GETTOPINDEX = 0xF18E;
constexpr UINT LB_FINDSTRING = 0xF18F;
constexpr UINT LB_GETSELCOUNT = 0xF190;
constexpr UINT LB_GETNEXTSEL = 0xF191;  // lParam the index to start after (-1: from the first)
constexpr UINT LB_SETTOPINDEX = 0xF197;
constexpr UINT LB_GETITEMDATA = 0xF199;
constexpr UINT LB_SETITEMDATA = 0xF19A;
constexpr UINT LB_SETCARETINDEX = 0xF19E;
constexpr UINT LB_GETCARETINDEX = 0xF19F;
constexpr UINT LB_SETITEMHEIGHT = 0xF1A0;
constexpr UINT LB_GETITEMHEIGHT = 0xF1A1;
constexpr UINT LB_FINDSTRINGEXACT = 0xF1A2;
constexpr UINT LB_SETTEXT = 0xF1AA;
constexpr UINT LB_GETCHECKMARK = 0xF1AB;
constexpr UINT LB_SETCHECKMARK = 0xF1AC;
constexpr UINT LB_GETITEMADDDATA = 0xF1AD;  // lParam an lb_item_add_t
constexpr UINT LB_SETITEMADDDATA = 0xF1AE;
constexpr UINT LB_GETPREVSEL = 0xF1B1;     // lParam the index
constexpr UINT LB_SETITEMIMAGES = 0xF1C0;  // lParam an lb_item_images_t
constexpr UINT LB_REFUSED = 0xF1C1;        // not supported
constexpr LRESULT LB_ERR = -1;

// Item texts are cut at 255 bytes; LB_GETTEXT writes at most this many bytes.
constexpr int LB_TEXT_BYTES = 256;
// Items held in the record itself before any is allocated.
constexpr int LB_EMBEDDED_NODES = 16;

// Item flags.
constexpr uint32_t LBIF_SELECTED = 0x01, LBIF_CHECKED = 0x10, LBIF_CHECKED2 = 0x20, LBIF_IMAGES = 0x100;

struct lb_item_images_t {
  const GdImage* normal = nullptr;
  const GdImage* selected = nullptr;
};
// The record of LB_GETITEMADDDATA / LB_SETITEMADDDATA: its third word holds
// the check state (0, 1 or 2).
struct lb_item_add_t {
  uint32_t word0 = 0, word1 = 0, check = 0;
};

// ---- COMBOBOX --------------------------------------------------------------------------------

constexpr DWORD CBS_NOTIFY = 0x1000;  // CBN_SELCHANGE
constexpr uint32_t CBST_EDITFOCUS = 0x10, CBST_DROPPED = 0x20, CBST_HOVER = 0x40, CBST_DISABLED = 0x80;
constexpr unsigned CBN_SELCHANGE = 1;
constexpr int CB_EDIT_ID = 100, CB_LIST_ID = 101;

constexpr UINT CB_ADDSTRING = 0xF143;
constexpr UINT CB_GETCOUNT = 0xF146;
constexpr UINT CB_GETCURSEL = 0xF147;
constexpr UINT CB_RESETCONTENT = 0xF14B;
constexpr UINT CB_SETCURSEL = 0xF14E;
constexpr UINT CB_GETITEMDATA = 0xF150;
constexpr UINT CB_SETITEMDATA = 0xF151;
constexpr UINT CB_REDRAW = 0xF163;
constexpr UINT CB_SETITEMIMAGES = 0xF164;
constexpr UINT CB_REFUSED = 0xF165;

// The drop button's arrow: 12 x 7 palette indices, rows stored bottom-up.
const GdImage* combobox_arrow_image();

// ---- POPMENU ---------------------------------------------------------------------------------

// One row of a popup menu. The array belongs to the caller and must outlive
// the menu (the menu keeps the pointer); the caller may change states and
// texts in place (the next paint shows them).
struct popmenu_item_t {
  int32_t id = 0;              // command id reported with PMN_SELECT
  int32_t kind = 0;            // PMI_COMMAND, PMI_SEPARATOR, PMI_SUBMENU
  int32_t state = 0;           // PMI_ENABLED selectable; PMI_GRAYED drawn grayed; others drawn normally, not chosen
  HWND submenu = nullptr;      // the POPMENU a submenu item opens
  const char* text = nullptr;  // label (null: nothing drawn)
};
constexpr int32_t PMI_COMMAND = 1, PMI_SEPARATOR = 2, PMI_SUBMENU = 4;
constexpr int32_t PMI_ENABLED = 1, PMI_GRAYED = 2;

constexpr DWORD PMS_LEFTBAND = 0x01;  // a 17-pixel band at the left; text from x = 18
constexpr DWORD PMS_SUBMENU = 0x02;   // a submenu: key 37 closes it and gives the keys back

constexpr uint32_t PMST_SUBACTIVE = 0x01;  // the selected item's submenu receives the keys

constexpr UINT PMM_SETITEMS = 0x1000;  // wParam the count, lParam the popmenu_item_t array; -1 refused
constexpr UINT PMM_GETITEMS = 0x2000;  // wParam int32_t* or null, lParam const popmenu_item_t** or null
constexpr UINT PMM_GETCOUNT = 0x4000;  // the count
constexpr UINT PMM_SHOWAT = 0x8000;    // wParam x, lParam y (screen): shown there (flipped at the edges), focused
// WM_COMMAND to the parent: low word the item id, high word PMN_SELECT,
// lParam the menu. A submenu tells its parent menu, which hides and passes
// it on, so the top menu's owner gets every choice.
constexpr unsigned PMN_SELECT = 0x200;

// The submenu chains are walked at most this deep.
constexpr int POPMENU_MAX_DEPTH = 8;

// The menu's selected item (-1 none).
int popmenu_selected(HWND menu);
// Hides the menu after the open submenu chain of its selected item, depth
// first, and clears its flag PMST_SUBACTIVE.
void popmenu_hide(HWND menu);
// Makes item `a` the selection, as the mouse and the keys do (out of range:
// none); a submenu item in state 1 opens its submenu beside the row.
void popmenu_select(HWND menu, int a);
// The submenu arrow: 4 x 7 palette indices, normal and selected.
const GdImage* popmenu_arrow_image(bool selected);

// ---- TOOLTIP ---------------------------------------------------------------------------------

// wParam the text or null (null: only hides), lParam the point in the
// parent's client coordinates (MAKELPARAM(x, y), signed).
constexpr UINT TTM_SHOWTEXT = 0x1000;

// ---- SLIDER ----------------------------------------------------------------------------------

constexpr DWORD SLS_TALLTHUMB = 0x08;    // a thumb 12 wide and 16 high (else 16 x 12)
constexpr DWORD SLS_CHANGENOTIFY = 0x10; // SLN_STARTCHANGE and SLN_ENDCHANGE
constexpr DWORD SLS_HOVERNOTIFY = 0x20;  // BN_HOVER and BN_LEAVE for the thumb

constexpr uint32_t SLST_CAPTURE = 0x01;    // holds the capture for hover tracking
constexpr uint32_t SLST_FOCUSED = 0x02;
constexpr uint32_t SLST_DRAGGING = 0x04;   // the left button is held
constexpr uint32_t SLST_DISABLED = 0x08;   // set on creation from WS_DISABLED
constexpr uint32_t SLST_HOVER = 0x10;      // the pointer is over the thumb
constexpr uint32_t SLST_REPEATDOWN = 0x20; // key 37 held: the ticks step down
constexpr uint32_t SLST_REPEATUP = 0x40;   // key 39 held: the ticks step up
constexpr uint32_t SLST_HOVERSENT = 0x80;  // BN_HOVER was sent, BN_LEAVE is owed

constexpr UINT SLM_SETBUDDY = 0x1000;  // lParam the window showing the value ("%d")
constexpr UINT SLM_SETRANGE = 0x2000;  // wParam, lParam the ends in either order; position to the minimum
constexpr UINT SLM_GETRANGE = 0x3000;  // wParam int32_t* the minimum, lParam int32_t* the maximum
constexpr UINT SLM_GETPOS = 0x4000;
constexpr UINT SLM_SETPOS = 0x5000;  // lParam the value (clamped); no notification
constexpr UINT SLM_STEPUP = 0x6000;
constexpr UINT SLM_STEPDOWN = 0x7000;

// Besides WM_HSCROLL (wParam the position, lParam the slider):
constexpr unsigned SLN_STARTCHANGE = 0x200;
constexpr unsigned SLN_ENDCHANGE = 0x201;
// A key step began a repeat: the dialog forwards its 200 ms ticks as
// WM_TIMER until CN_TICKS_OFF.
constexpr unsigned CN_TICKS_ON = 0x300;
constexpr unsigned CN_TICKS_OFF = 0x301;

// Redraws only the thumb in the brush of the slider's state.
void slider_draw_thumb(HWND hwnd);

// ---- PRESSKEY --------------------------------------------------------------------------------

constexpr DWORD PKS_SYMBOL = 0x01;     // the symbol-page key: its image instead of the text
constexpr DWORD PKS_BACKSPACE = 0x02;  // the backspace key: its image

constexpr uint32_t PKST_HELD = 0x01;         // left button down on it, mouse captured
constexpr uint32_t PKST_HIGHLIGHTED = 0x02;  // its keyboard's current key
constexpr uint32_t PKST_DISABLED = 0x04;
constexpr uint32_t PKST_ERASE = 0x10;  // the face is erased at the next paint

constexpr UINT PKM_PRESS = 0x1000;    // highlight; wParam non-zero repaints
constexpr UINT PKM_RELEASE = 0x2000;  // remove the highlight; wParam non-zero repaints
constexpr unsigned PKN_CLICKED = 1;
constexpr unsigned PKN_RCLICK = 2;

// The 16 x 16 key images: 0 space, 1 symbol page, 2 backspace.
const GdImage* presskey_image(int which);

// ---- Value controls: IPADDRESS, DATECTRL, TIMECTRL, PLANCTRL ------------------------------------

// Numeric fields with fixed separators, edited digit by digit, read and
// written as one packed value:
//   IPADDRESS  a << 24 | b << 16 | c << 8 | d
//   DATECTRL   year << 16 | month << 8 | day
//   TIMECTRL   hour << 16 | minute << 8 | second (hour 0-23 also in 12-hour style)
//   PLANCTRL   hour << 16 | minute << 8 (hour 0-24; 24 locks the minutes at 00)
constexpr DWORD DCS_MDY = 0x02;       // DATECTRL order month, day, year
constexpr DWORD DCS_DMY = 0x04;       // day, month, year (neither: year, month, day)
constexpr DWORD DCS_DOT = 0x20;       // separator "." (else "-")
constexpr DWORD DCS_SLASH = 0x40;     // separator "/" (before DCS_DOT)
constexpr DWORD DCS_FORMAT = 0x77;    // the bits VCM_SETFORMAT sets on a DATECTRL
constexpr DWORD TCS_12HOUR = 0x01;    // TIMECTRL 12-hour display with an AM/PM field
constexpr DWORD TCS_FORMAT = 0x03;    // the bits VCM_SETFORMAT sets on a TIMECTRL

constexpr uint32_t VCST_FOCUSED = 0x01;
constexpr uint32_t VCST_HOVER = 0x10;     // the pointer is over it (mouse captured)
constexpr uint32_t VCST_DISABLED = 0x20;
constexpr uint32_t VCST_CARET = 0x40;     // the caret is shown
constexpr uint32_t VCST_EDITING = 0x80;   // the numeric keyboard was asked for
constexpr uint32_t VCST_FIELDSEL = 0x100; // the current field is selected whole: the next digit replaces it

constexpr UINT VCM_SETVALUE = 0x1000;   // lParam the packed value; each field clamped to its limits
constexpr UINT VCM_GETVALUE = 0x2000;   // the packed value
constexpr UINT VCM_SETFORMAT = 0x4000;  // lParam the new format bits (DATECTRL, TIMECTRL); the value kept

// Field kinds (the limit class of a field).
constexpr int VCF_YEAR = 1, VCF_MONTH = 2, VCF_DAY = 4, VCF_HOUR = 8, VCF_PLANHOUR = 16, VCF_MINUTE = 32,
              VCF_PLANMINUTE = 64, VCF_AMPM = 128, VCF_BYTE = 256;

struct valuectl_field_t {
  int kind = 0;
  int sep_x = 0;   // the separator before it (client x; 0 for the first field)
  int text_x = 0;  // where its text starts
  int caret = 0;   // caret index, 0 ... len
  int len = 0;
  char text[5] = {};  // at most 4 digits, or "AM" / "PM"
};

// The fields of a value control (null for another window) and their
// count; `current` gets the current field's index when given.
const valuectl_field_t* valuectl_fields(HWND hwnd, int* count, int* current = nullptr);

// The days of a month (February by the leap-year rule); 31 for a month
// outside 1 ... 12.
int month_days(int year, int month);
// Date correction in place: an empty year or one below 2000 becomes "2000",
// an empty or zero month or day "1", and a day above 28 is limited to the
// month's length.
void date_fix(valuectl_field_t* year, valuectl_field_t* month, valuectl_field_t* day);

}  // namespace kiv::menu
