/*
 * Draws the window model with Qt widgets and sends what a person does back to the model. Model
 * events are queued to the Qt thread, where sync compares a window with its Shown entry and
 * builds, updates or drops the widgets. Widget signals do not change the model directly but go
 * through calls such as qx_input_click, qx_box_answer and PostMessage. qx_qt_run puts the model on
 * a thread of its own and keeps Qt on the calling one. The functions at the end read the widgets
 * back as text, pictures and screen positions.
 */
#include "platform/ui/qt/renderer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/input.h"
#include "platform/ui/menu.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/resource.h"
#include "platform/ui/tray.h"
#include "platform/ui/window.h"

namespace {

// These names pick how a window is drawn and must equal the classes the model gives its windows;
// the box and popup names are repeated in the message box and menu code.
constexpr const char* kDialog = "#32770";
constexpr const char* kBox = "#32770box";
constexpr const char* kPopup = "#32768";
constexpr const char* kFile = "#32770file";
// Dialog units to pixels.
constexpr int kUnit = 2;

// Reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

// A picture for an image id: the named file when there is one, else a
// plain square coloured by the id, so that every id looks different.
QPixmap image_of(int id, int size) {
    std::string name = qx_ui_image(id);
    QPixmap p;
    // A file that cannot be loaded falls through to the coloured square. The picture is stretched
    // to a square whatever its own shape.
    if (!name.empty() && p.load(q(name))) return p.scaled(size, size);
    p = QPixmap(size, size);
    // The hue wraps at 360: id 10 gives 470 % 360 = 110.
    p.fill(QColor::fromHsv((id * 47) % 360, 160, 200));
    return p;
}

// The widgets drawn for one model window. At most one of top, menu and file is set, depending on
// the window's class, and controls is filled for windows with a top.
struct Shown {
    QWidget* top = nullptr;
    std::map<HWND, QWidget*> controls;  // in the model's order
    // True while sync_controls writes to the widgets. Some Qt signals fire for changes by code as
    // well as by a person, and their handlers test this so that the model's own state does not
    // come back to it as input.
    bool syncing = false;
    QMenu* menu = nullptr;
    QFileDialog* file = nullptr;
    // A plain window's bands: tool bars, the other controls, status bars.
    QBoxLayout* bands[3] = {};
};

// Holds the widgets for all drawn windows and the tray icons. Everything in it runs on the Qt
// thread, except the observer callback, which just queues.
class Renderer {
public:
    Renderer() {
        observer_ = qx_ui_observe([this](const QxUiEvent& e) {
            // The callback can come from the thread that changed the model, while widgets belong
            // to the Qt thread. The event is copied and queued there. By the time it runs the
            // model may have moved on, so the handlers read the present state and take from the
            // event little more than the window.
            QMetaObject::invokeMethod(qApp, [this, e] { changed(e); }, Qt::QueuedConnection);
        });
        // Windows that were open before the renderer started.
        for (int d : {QX_DESKTOP_DEFAULT, QX_DESKTOP_WINLOGON})
            for (HWND h : qx_windows(d, true)) sync(h);
        sync_tray();
    }
    ~Renderer() {
        // Comes first so that no further calls are queued while the waiting ones are run.
        qx_ui_unobserve(observer_);
        // Queued calls still name this renderer: run them before it goes.
        QCoreApplication::processEvents();
        for (auto& [h, s] : shown_) drop(s);
        for (auto& [k, t] : tray_) delete t;
    }

    // Public because the dump, picture and position functions below look widgets up here.
    std::map<HWND, Shown> shown_;
    std::map<std::pair<HWND, UINT>, QSystemTrayIcon*> tray_;

private:
    int observer_ = 0;

    // Uses deleteLater because the widget may still be in the middle of one of its own signals.
    // The controls are children of top and go with it. Clearing the entry keeps a second drop from
    // touching them.
    static void drop(Shown& s) {
        if (s.menu) s.menu->deleteLater();
        if (s.file) s.file->deleteLater();
        if (s.top) s.top->deleteLater();
        s = Shown{};
    }

    void changed(const QxUiEvent& e) {
        if (e.change == QxUiChange::tray) {
            sync_tray();
            return;
        }
        HWND top = e.hwnd;
        // A control has no entry of its own; a change to it redraws the window that holds it.
        if (IsWindow(top) && qx_control_kind(top) >= 0) top = GetParent(top);
        if (e.change == QxUiChange::destroyed && !IsWindow(e.hwnd)) {
            auto it = shown_.find(e.hwnd);
            if (it != shown_.end()) {
                drop(it->second);
                shown_.erase(it);
            }
            // The tray is compared again because its icons are keyed by window and may have
            // belonged to this one.
            sync_tray();
            return;
        }
        sync(top);
    }

    // A top-level window of the program's own class that holds controls (a
    // frame with its bars, a view with its list) is drawn as a plain window.
    static bool plain(HWND h, const std::string& cls) {
        if (cls == "control" || GetParent(h) != 0) return false;
        for (HWND c : qx_window_children(h))
            if (qx_control_kind(c) >= 0) return true;
        return false;
    }
    static bool drawn(HWND h, const std::string& cls) {
        return cls == kDialog || cls == kBox || cls == kPopup || cls == kFile || plain(h, cls);
    }

    // Brings one window's widgets in line with the model. It can be called at any time and any
    // number of times: the widgets are built on the first call that finds the window visible and
    // updated on later ones. A hidden window loses its widgets and gets new ones when it is shown
    // again.
    void sync(HWND h) {
        std::string cls = qx_window_class(h);
        bool want = IsWindow(h) && IsWindowVisible(h) && drawn(h, cls);
        auto it = shown_.find(h);
        if (!want) {
            if (it != shown_.end()) {
                drop(it->second);
                shown_.erase(it);
            }
            return;
        }
        Shown& s = shown_[h];
        if (cls == kPopup) return show_popup(h, s);
        if (cls == kFile) return show_file(h, s);
        const bool is_plain = cls != kDialog && cls != kBox;
        if (!s.top) {
            // Built once per showing. What can change afterwards, such as the title, the enabled
            // state and the controls, is set below on each call.
            s.top = cls == kBox ? make_box(h) : is_plain ? make_plain(h, s) : new QDialog;
            s.top->setProperty("qx_hwnd", h);
            // qx_qt_dump reads the class back from this property.
            s.top->setProperty("qx_class", q(cls));
            if (cls == kDialog) {
                const QxDialogTemplate* t = qx_ui_dialog_template(qx_dialog_template_id(h));
                // A template of 200 by 100 units gives a window of 400 by 200 pixels.
                if (t) s.top->resize(t->w * kUnit, t->h * kUnit);
                QObject::connect(static_cast<QDialog*>(s.top), &QDialog::rejected, [h] {
                    // Escape or the close box: Cancel as the dialog handles it.
                    PostMessage(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
                });
            }
        }
        s.top->setWindowTitle(q(qx_window_text(h)));
        s.top->setEnabled(IsWindowEnabled(h));
        if (cls == kDialog || is_plain) sync_controls(h, s);
        // Shown last, so the window first appears with its title and controls in place.
        if (!s.top->isVisible()) s.top->show();
    }

    // The menu bar on top, then the bands sync_controls fills.
    static QWidget* make_plain(HWND h, Shown& s) {
        auto* w = new QWidget;
        auto* layout = new QVBoxLayout(w);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        if (HMENU m = GetMenu(h)) {
            auto* bar = new QMenuBar(w);
            for (int i = 0; i < GetMenuItemCount(m); ++i) {
                QString text = q(qx_menu_text(m, static_cast<UINT>(i), MF_BYPOSITION));
                if (HMENU sub = GetSubMenu(m, i)) {
                    QMenu* menu = build_menu(sub);
                    // Giving a widget a parent normally turns it into a plain child. Passing its
                    // own flags again keeps it a popup, and the bar now deletes it.
                    menu->setParent(bar, menu->windowFlags());
                    menu->setTitle(text);
                    bar->addMenu(menu);
                } else {
                    bar->addAction(text);
                }
            }
            layout->setMenuBar(bar);
        }
        for (QBoxLayout*& band : s.bands) {
            band = new QVBoxLayout;
            // Compares pointers: in the first pass bands[1] is still null, in the second it is the
            // band just made. So the middle band gets the stretch and takes the spare height.
            layout->addLayout(band, band == s.bands[1] ? 1 : 0);
        }
        // An empty middle still keeps the status bars at the bottom.
        s.bands[1]->addStretch(0);
        w->resize(480, 320);
        return w;
    }

    // ---- boxes ----

    QWidget* make_box(HWND h) {
        auto* d = new QDialog;
        auto* layout = new QVBoxLayout(d);
        auto* row = new QHBoxLayout;
        UINT style = qx_box_style(h);
        // SP_CustomBase stands for no icon here; a style without an icon leaves it unchanged and
        // the label is skipped.
        QStyle::StandardPixmap icon = QStyle::SP_CustomBase;
        switch (style & MB_ICONMASK) {
        case MB_ICONERROR: icon = QStyle::SP_MessageBoxCritical; break;
        case MB_ICONQUESTION: icon = QStyle::SP_MessageBoxQuestion; break;
        case MB_ICONWARNING: icon = QStyle::SP_MessageBoxWarning; break;
        case MB_ICONINFORMATION: icon = QStyle::SP_MessageBoxInformation; break;
        default: break;
        }
        if (icon != QStyle::SP_CustomBase) {
            auto* l = new QLabel;
            l->setPixmap(d->style()->standardIcon(icon).pixmap(32, 32));
            row->addWidget(l);
        }
        auto* text = new QLabel(q(qx_box_text(h)));
        // The name by which qx_qt_dump finds the text among the box's labels.
        text->setObjectName("text");
        row->addWidget(text);
        layout->addLayout(row);
        auto* buttons = new QHBoxLayout;
        struct B {
            int id;
            const char* label;
        };
        // The order here is the order of the buttons from left to right. MB_YESNOCANCEL passes the
        // filter below for Yes, No and Cancel and shows them in that order.
        static const B kAll[] = {{IDOK, "OK"},   {IDYES, "&Yes"},   {IDNO, "&No"},        {IDABORT, "&Abort"},
                                 {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}, {IDCANCEL, "Cancel"}};
        for (const B& b : kAll) {
            if (!qx_box_offers(style, b.id)) continue;
            auto* p = new QPushButton(b.label);
            p->setProperty("qx_answer", b.id);
            // Hands the answer to the model and does not close the dialog. The widgets go when the
            // modal loop has ended and its event arrives here.
            QObject::connect(p, &QPushButton::clicked, [h, id = b.id] { qx_box_answer(h, id); });
            buttons->addWidget(p);
        }
        layout->addLayout(buttons);
        // Escape and the close box both arrive as rejected. On a box with a single OK button the
        // model takes this Cancel as OK.
        QObject::connect(d, &QDialog::rejected, [h] { qx_box_answer(h, IDCANCEL); });
        // Changing window flags hides a visible widget, so this is done before sync shows it.
        if (style & MB_TOPMOST) d->setWindowFlag(Qt::WindowStaysOnTopHint);
        return d;
    }

    // ---- popups and file dialogs ----

    static QMenu* build_menu(HMENU m) {
        // Copies a model menu into Qt, calling itself for popups. The copy is a snapshot: later
        // changes to the model's menu do not reach it.
        auto* menu = new QMenu;
        UINT def = qx_menu_default(m);
        for (int i = 0; i < GetMenuItemCount(m); ++i) {
            UINT state = GetMenuState(m, static_cast<UINT>(i), MF_BYPOSITION);
            if (state & MF_SEPARATOR) {
                menu->addSeparator();
                continue;
            }
            QString text = q(qx_menu_text(m, static_cast<UINT>(i), MF_BYPOSITION));
            if (state & MF_POPUP) {
                QMenu* sub = build_menu(GetSubMenu(m, i));
                sub->setTitle(text);
                menu->addMenu(sub);
                continue;
            }
            QAction* a = menu->addAction(text);
            UINT id = GetMenuItemID(m, i);
            // The command id travels with the action; show_popup reads it back when the action is
            // triggered, also for one inside a submenu.
            a->setData(id);
            a->setEnabled(!(state & (MF_GRAYED | MF_DISABLED)));
            // Checkable just when checked, so that a click on an ordinary item does not toggle a
            // mark in Qt. The program decides about marks.
            a->setCheckable((state & MF_CHECKED) != 0);
            a->setChecked((state & MF_CHECKED) != 0);
            // With no default item def is (UINT)-1, which the id of an ordinary command does not
            // match.
            if (id == def) {
                QFont f = a->font();
                f.setBold(true);
                a->setFont(f);
            }
        }
        return menu;
    }

    void show_popup(HWND h, Shown& s) {
        // Further events for the same popup must not open a second menu.
        if (s.menu) return;
        s.menu = build_menu(qx_popup_menu(h));
        s.menu->setProperty("qx_hwnd", h);
        QObject::connect(s.menu, &QMenu::triggered, [h](QAction* a) { qx_popup_choose(h, a->data().toUInt()); });
        // Closed without a choice: the model hears 0 once Qt has delivered
        // any choice that closed it.
        QObject::connect(s.menu, &QMenu::aboutToHide,
                         [h] { QTimer::singleShot(0, [h] { qx_popup_choose(h, 0); }); });
        // Opens at the pointer, as the model keeps no position for a popup, and returns at once.
        // The choice arrives later through the signals.
        s.menu->popup(QCursor::pos());
    }

    void show_file(HWND h, Shown& s) {
        if (s.file) return;
        OPENFILENAME ofn;
        bool open = true;
        // The request may already be gone when the queued event runs; then nothing is drawn.
        if (!qx_file_request(h, &ofn, &open)) return;
        s.file = new QFileDialog(nullptr, q(qx_window_text(h)), q(ofn.initial_dir));
        // Qt wants its options set before the dialog's other properties.
        s.file->setOption(QFileDialog::DontUseNativeDialog);
        s.file->setViewMode(QFileDialog::List);
        s.file->setProperty("qx_hwnd", h);
        s.file->setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        // The model asks about overwriting and checks that the file exists.
        s.file->setOption(QFileDialog::DontConfirmOverwrite);
        QStringList filters;
        for (auto& [text, pattern] : qx_filter_pairs(ofn.filter)) {
            // Windows separates a pair's patterns by ';', Qt by blanks.
            QStringList patterns;
            for (const QString& one : q(pattern).split(';', Qt::SkipEmptyParts))
                if (!one.trimmed().isEmpty()) patterns << one.trimmed();
            // "Text files|*.txt;*.log" becomes "Text files (*.txt *.log)", the form Qt parses its
            // patterns from.
            filters << q(text) + " (" + patterns.join(' ') + ")";
        }
        if (!filters.isEmpty()) s.file->setNameFilters(filters);
        if (!ofn.file.empty()) s.file->selectFile(q(ofn.file));
        // The handler keeps the dialog's pointer and not the Shown entry, which can be cleared or
        // erased while the dialog lives on until its deferred deletion.
        QFileDialog* f = s.file;
        QObject::connect(f, &QFileDialog::finished, [h, f](int result) {
            // Closing without a file counts as cancelling, which the model expects as a null path.
            if (result != QDialog::Accepted || f->selectedFiles().isEmpty()) {
                qx_file_answer(h, nullptr);
                return;
            }
            // Refused (no such file): the dialog stays for another choice.
            if (!qx_file_answer(h, f->selectedFiles().first().toStdString().c_str())) f->open();
        });
        // open returns at once, unlike exec, so the Qt thread goes on handling events for the
        // other windows.
        f->open();
    }

    // ---- controls ----

    static QRect place(const QxControlTemplate* t, int index) {
        // A template of 40 by 12 units at 10, 5 gives 80 by 24 pixels at 20, 10. Without a
        // template, or with one of no size, controls are stacked in rows of 28 pixels: index 2
        // stands at y 64.
        if (t && (t->w || t->h)) return QRect(t->x * kUnit, t->y * kUnit, t->w * kUnit, t->h * kUnit);
        return QRect(8, 8 + index * 28, 160, 24);
    }

    // Makes the widget for a control's kind and connects its signals; text, items and state are
    // left to sync_controls. The handlers capture the control's handle and not model data, so one
    // that fires after the control is gone is simply checked by the model.
    QWidget* make_control(HWND dlg, HWND c, QWidget* parent) {
        int kind = qx_control_kind(c);
        UINT style = qx_control_style(c);
        QWidget* w = nullptr;
        switch (kind) {
        case QX_CTL_BUTTON: {
            auto* b = new QPushButton(parent);
            b->setDefault((style & QX_BS_DEFAULT) != 0);
            // clicked fires for a person's click but not for setChecked or setText, so buttons,
            // check boxes and radio buttons need no test of syncing.
            QObject::connect(b, &QPushButton::clicked, [c] { qx_input_click(c); });
            w = b;
            break;
        }
        case QX_CTL_CHECK: {
            auto* b = new QCheckBox(parent);
            QObject::connect(b, &QCheckBox::clicked, [c] { qx_input_click(c); });
            w = b;
            break;
        }
        case QX_CTL_RADIO: {
            auto* b = new QRadioButton(parent);
            b->setAutoExclusive(false);  // the model clears the others
            QObject::connect(b, &QRadioButton::clicked, [c] { qx_input_click(c); });
            w = b;
            break;
        }
        case QX_CTL_GROUP: w = new QGroupBox(parent); break;
        case QX_CTL_EDIT:
            if (style & QX_ES_MULTILINE) {
                auto* e = new QTextEdit(parent);
                e->setReadOnly((style & QX_ES_READONLY) != 0);
                e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                // textChanged also fires when sync_controls sets the text, hence the test. The
                // single-line field below uses textEdited, which reports typing alone and needs
                // none.
                QObject::connect(e, &QTextEdit::textChanged, [this, dlg, c, e] {
                    if (!shown_[dlg].syncing) qx_input_type(c, e->toPlainText().toStdString());
                });
                w = e;
            } else {
                auto* e = new QLineEdit(parent);
                e->setReadOnly((style & QX_ES_READONLY) != 0);
                if (style & QX_ES_PASSWORD) e->setEchoMode(QLineEdit::Password);
                QObject::connect(e, &QLineEdit::textEdited,
                                 [c](const QString& t) { qx_input_type(c, t.toStdString()); });
                w = e;
            }
            break;
        case QX_CTL_COMBO: {
            auto* b = new QComboBox(parent);
            b->setEditable(!(style & QX_CBS_DROPLIST));
            // activated reports a person's choice, even of the entry already selected, and stays
            // silent when set_items refills the box.
            QObject::connect(b, &QComboBox::activated, [c](int i) { qx_input_select(c, i); });
            w = b;
            break;
        }
        case QX_CTL_LISTBOX: {
            auto* l = new QListWidget(parent);
            // Clearing and refilling the list changes its current row as well. Without the test
            // each update would send selections the program did not ask for.
            QObject::connect(l, &QListWidget::currentRowChanged, [this, dlg, c](int i) {
                if (!shown_[dlg].syncing) qx_input_select(c, i);
            });
            w = l;
            break;
        }
        case QX_CTL_TAB: {
            auto* t = new QTabBar(parent);
            // Adding and removing tabs moves the current one, so this needs the same test as the
            // list box.
            QObject::connect(t, &QTabBar::currentChanged, [this, dlg, c](int i) {
                if (!shown_[dlg].syncing) qx_input_select(c, i);
            });
            w = t;
            break;
        }
        case QX_CTL_LISTVIEW: {
            // Page 0 shows the three icon and list styles, page 1 the report.
            auto* stack = new QStackedWidget(parent);
            auto* l = new QListWidget(stack);
            // Focus would mark an item the model did not select.
            l->setFocusPolicy(Qt::NoFocus);
            QObject::connect(l, &QListWidget::itemClicked, [l, c](QListWidgetItem* item) {
                qx_input_select(c, l->row(item));
            });
            auto* t = new QTreeWidget(stack);
            t->setRootIsDecorated(false);
            QObject::connect(t, &QTreeWidget::itemClicked, [t, c](QTreeWidgetItem* item, int) {
                qx_input_select(c, t->indexOfTopLevelItem(item));
            });
            // The right button and a double click go to the list's window
            // as mouse messages, the item under the pointer selected first.
            const auto mouse_on = [c](int row, UINT message, QPoint at) {
                // The row is -1 over empty space. The mouse message still goes out then, without a
                // change of selection.
                if (row >= 0) qx_input_select(c, row);
                qx_input_mouse(GetParent(c), message, at.x(), at.y());
            };
            // Both pages share these handlers, so the right button and double click act alike in
            // every view.
            for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(l), static_cast<QAbstractItemView*>(t)}) {
                v->setContextMenuPolicy(Qt::CustomContextMenu);
                QObject::connect(v, &QWidget::customContextMenuRequested, [v, mouse_on](const QPoint& at) {
                    mouse_on(v->indexAt(at).row(), WM_RBUTTONDOWN, at);
                });
                QObject::connect(v, &QAbstractItemView::doubleClicked, [v, mouse_on](const QModelIndex& index) {
                    // The signal carries no position, so the pointer is read and turned into the
                    // viewport's coordinates, which the context menu signal uses too.
                    mouse_on(index.row(), WM_LBUTTONDBLCLK, v->viewport()->mapFromGlobal(QCursor::pos()));
                });
            }
            stack->addWidget(l);
            stack->addWidget(t);
            w = stack;
            break;
        }
        case QX_CTL_STATUSBAR: w = new QStatusBar(parent); break;
        case QX_CTL_TOOLBAR: w = new QToolBar(parent); break;
        default: {
            // Static texts and bitmaps share this case, and sync_controls casts both to QLabel.
            auto* l = new QLabel(parent);
            if (style & QX_SS_BOLD) {
                QFont f = l->font();
                f.setBold(true);
                l->setFont(f);
            }
            w = l;
            break;
        }
        }
        w->setProperty("qx_hwnd", c);
        return w;
    }

    // Empties the widget and fills it again from the model instead of looking for differences. It
    // must run while syncing is set, because the refill sets off selection signals.
    static void set_items(QWidget* w, HWND c, int kind) {
        int n = qx_item_count(c), sel = qx_item_sel(c);
        if (kind == QX_CTL_COMBO) {
            auto* b = static_cast<QComboBox*>(w);
            b->clear();
            for (int i = 0; i < n; ++i) b->addItem(q(qx_item_text(c, i)));
            b->setCurrentIndex(sel);
            // Selecting an entry overwrites the edit field with its text, so what the model holds
            // as typed text is put back afterwards.
            if (b->isEditable()) b->setEditText(q(qx_window_text(c)));
        } else if (kind == QX_CTL_LISTBOX) {
            auto* l = static_cast<QListWidget*>(w);
            l->clear();
            for (int i = 0; i < n; ++i) l->addItem(q(qx_item_text(c, i)));
            l->setCurrentRow(sel);
        } else if (kind == QX_CTL_TAB) {
            auto* t = static_cast<QTabBar*>(w);
            while (t->count()) t->removeTab(0);
            for (int i = 0; i < n; ++i) t->addTab(q(qx_item_text(c, i)));
            // A tab bar with tabs has a current one, so no selection in the model is drawn as the
            // first tab.
            t->setCurrentIndex(sel < 0 ? 0 : sel);
        } else if (kind == QX_CTL_LISTVIEW) {
            auto* stack = static_cast<QStackedWidget*>(w);
            const int view = qx_list_view(c);
            auto* l = static_cast<QListWidget*>(stack->widget(0));
            l->clear();
            // Large icons stand above their names; small icons run in rows,
            // the list in columns.
            l->setViewMode(view == 0 ? QListView::IconMode : QListView::ListMode);
            l->setFlow(view == 2 ? QListView::TopToBottom : QListView::LeftToRight);
            l->setWrapping(true);
            l->setIconSize(view == 0 ? QSize(32, 32) : QSize(16, 16));
            l->setGridSize(view == 0 ? QSize(96, 64) : QSize());
            l->setMovement(QListView::Static);
            for (int i = 0; i < n; ++i) {
                // Passing the list to the constructor adds the item to it.
                auto* item = new QListWidgetItem(q(qx_list_subitem(c, i, 0)), l);
                // A negative image means the item has none.
                if (qx_item_image(c, i) >= 0) item->setIcon(QIcon(image_of(qx_item_image(c, i), view == 0 ? 32 : 16)));
                if (i == sel) l->setCurrentItem(item);
            }
            stack->setCurrentIndex(view == 3 ? 1 : 0);
            // The report page is filled in every view, even when hidden, because items_of reads a
            // list control from this page.
            auto* t = static_cast<QTreeWidget*>(stack->widget(1));
            t->clear();
            QStringList headers;
            for (auto& h : qx_list_columns(c)) headers << q(h);
            // At least one column, so that a list without headers still has its item names in
            // column 0.
            t->setColumnCount(std::max<int>(1, headers.size()));
            t->setHeaderLabels(headers);
            t->header()->setVisible(qx_list_view(c) == 3);
            for (int i = 0; i < n; ++i) {
                QStringList cols;
                for (int col = 0; col < t->columnCount(); ++col) cols << q(qx_list_subitem(c, i, col));
                auto* item = new QTreeWidgetItem(cols);
                if (qx_item_image(c, i) >= 0) item->setIcon(0, QIcon(image_of(qx_item_image(c, i), 16)));
                t->addTopLevelItem(item);
                if (i == sel) t->setCurrentItem(item);
            }
        } else if (kind == QX_CTL_STATUSBAR) {
            auto* s = static_cast<QStatusBar*>(w);
            // The first pane is the message; every pane is in the dump.
            QStringList panes;
            for (int i = 0; i < n; ++i) panes << q(qx_item_text(c, i));
            // The widget shows one message, so the full list of panes is kept in a property for
            // items_of to read.
            s->setProperty("qx_panes", panes);
            s->showMessage(n > 0 ? panes.front() : QString());
        } else if (kind == QX_CTL_TOOLBAR) {
            auto* t = static_cast<QToolBar*>(w);
            t->clear();
            for (int i = 0; i < n; ++i) {
                QAction* a = t->addAction(q(qx_item_text(c, i)));
                // For a tool bar button the item's image value is not a picture: 1 hides the
                // button.
                a->setVisible(qx_item_image(c, i) != 1);
                HWND parent = GetParent(c);
                // The item's data is the command id. The id and the parent are copied into the
                // handler, which then needs neither the item nor the bar.
                UINT id = static_cast<UINT>(qx_item_data(c, i));
                // A button without text shows its command's picture.
                if (a->text().isEmpty()) a->setIcon(QIcon(image_of(static_cast<int>(id), 16)));
                QObject::connect(a, &QAction::triggered, [parent, id] {
                    PostMessage(parent, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
                });
            }
        }
    }

    void sync_controls(HWND dlg, Shown& s) {
        // Must be cleared again at the end; if it stayed set, typing in multi-line fields and
        // choices in lists and tabs would be dropped.
        s.syncing = true;
        const QxDialogTemplate* t = qx_ui_dialog_template(qx_dialog_template_id(dlg));
        int index = 0;
        for (HWND c : qx_window_children(dlg)) {
            int kind = qx_control_kind(c);
            if (kind < 0) continue;
            // A reference into the map: a new control starts as null here, and assigning the
            // widget below stores it for the next call.
            QWidget*& w = s.controls[c];
            if (!w) {
                w = make_control(dlg, c, s.top);
                // Bands exist in plain windows alone. A dialog's controls are placed by its
                // template instead, matched by control id.
                if (s.bands[1]) {
                    const int band = kind == QX_CTL_TOOLBAR ? 0 : kind == QX_CTL_STATUSBAR ? 2 : 1;
                    s.bands[band]->addWidget(w, band == 1 ? 1 : 0);
                } else {
                    const QxControlTemplate* ct = nullptr;
                    if (t)
                        for (const auto& x : t->controls)
                            if (x.id == GetDlgCtrlID(c)) ct = &x;
                    w->setGeometry(place(ct, index));
                }
            }
            // Counts controls that already have a widget too, so the place given to a new one
            // without a template follows its position among all controls.
            ++index;
            QString text = q(qx_window_text(c));
            int check = qx_control_check(c);
            switch (kind) {
            case QX_CTL_BUTTON: static_cast<QPushButton*>(w)->setText(text); break;
            case QX_CTL_CHECK:
            case QX_CTL_RADIO:
                static_cast<QAbstractButton*>(w)->setText(text);
                static_cast<QAbstractButton*>(w)->setChecked(check != 0);
                break;
            case QX_CTL_GROUP: static_cast<QGroupBox*>(w)->setTitle(text); break;
            case QX_CTL_EDIT:
                if (auto* e = qobject_cast<QLineEdit*>(w)) {
                    // Setting a text moves the caret to the end, so it is skipped when nothing
                    // differs, as when a person's own typing comes back. If the model cut the text
                    // to its limit, the two differ and the field takes the shorter one.
                    if (e->text() != text) e->setText(text);
                } else if (auto* m = qobject_cast<QTextEdit*>(w); m && m->toPlainText() != text) {
                    m->setPlainText(text);
                }
                break;
            case QX_CTL_BITMAP: static_cast<QLabel*>(w)->setPixmap(image_of(qx_bitmap(c), 32)); break;
            case QX_CTL_STATIC: static_cast<QLabel*>(w)->setText(text); break;
            default: set_items(w, c, kind); break;
            }
            w->setEnabled(IsWindowEnabled(c));
            // Qt does not show a child added to a window that is already visible, so new controls
            // depend on this call as well.
            w->setVisible(IsWindowVisible(c));
        }
        s.syncing = false;
    }

    // ---- the tray ----

    void sync_tray() {
        // Takes the model's present icons as a map with the same key as tray_, so the two can be
        // compared: icons missing from it are deleted, then the rest are made or updated.
        std::map<std::pair<HWND, UINT>, QxTrayIcon> now;
        for (const QxTrayIcon& i : qx_tray_icons()) now[{i.hwnd, i.id}] = i;
        for (auto it = tray_.begin(); it != tray_.end();) {
            if (!now.count(it->first)) {
                delete it->second;
                // erase returns the next entry, so the iterator advances in just one of the two
                // branches.
                it = tray_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [key, icon] : now) {
            QSystemTrayIcon*& t = tray_[key];
            if (!t) {
                t = new QSystemTrayIcon;
                // Copied out so that the handler holds plain values and not a reference into the
                // local map, which is gone when the icon is used.
                HWND h = key.first;
                UINT id = key.second;
                QObject::connect(t, &QSystemTrayIcon::activated, [h, id](QSystemTrayIcon::ActivationReason r) {
                    // Activations other than the context menu and the double click count as a
                    // press of the left button.
                    UINT mouse = r == QSystemTrayIcon::Context       ? WM_RBUTTONUP
                                 : r == QSystemTrayIcon::DoubleClick ? WM_LBUTTONDBLCLK
                                                                     : WM_LBUTTONDOWN;
                    qx_tray_mouse(h, id, mouse);
                });
            }
            t->setIcon(QIcon(tray_picture(icon)));
            t->setToolTip(q(icon.tip));
            t->show();
        }
    }

public:
    // Static and public, so a picture can be saved by qx_qt_grab_tray without a renderer.
    static QPixmap tray_picture(const QxTrayIcon& icon) {
        QPixmap p = image_of(icon.icon, 22);
        if (icon.overlay) {
            QPainter painter(&p);
            // The overlay covers the lower right quarter: 11 pixels square at 11, 11 of a picture
            // of 22.
            painter.drawPixmap(11, 11, image_of(icon.overlay, 11));
        }
        return p;
    }
};

// Null while no renderer runs; the functions below test for this.
Renderer* g_renderer = nullptr;

}  // namespace

bool qx_qt_wanted() {
    // Only the exact word "none" turns the renderer off. Otherwise it is wanted as soon as one of
    // the display variables exists, even with an empty value.
    const char* choice = std::getenv("QX_UI_RENDERER");
    if (choice && std::strcmp(choice, "none") == 0) return false;
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
}

void qx_qt_start() {
    // A second call keeps the running renderer. The QApplication must exist first, because events
    // are queued through it.
    if (!g_renderer) g_renderer = new Renderer;
}

void qx_qt_stop() {
    delete g_renderer;
    g_renderer = nullptr;
}

int qx_qt_run(const std::function<int()>& model_main) {
    // QApplication keeps references to argc and argv for its whole life, so they are static.
    static int argc = 1;
    static char name[] = "qxenc";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    // Between two dialogs no window may be open, and that must not end the program. The end of
    // model_main does.
    app.setQuitOnLastWindowClosed(false);
    qx_qt_start();
    int result = 0;
    std::thread model([&] {
        result = model_main();
        // Queued to the Qt thread. If the model finishes before exec has started, the call waits
        // for the event loop and is not lost.
        QMetaObject::invokeMethod(&app, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
    QApplication::exec();
    // The join comes before result is read, and before the renderer goes, since the model thread
    // could still send it events.
    model.join();
    // The widgets must go while the QApplication still exists.
    qx_qt_stop();
    return result;
}

// Call it on the Qt thread. The predicate is tested before the clock, so one that already holds
// succeeds even with a timeout of 0. Each round handles events and then sleeps briefly to spare
// the processor, so the wait can run somewhat past the timeout.
bool qx_qt_process_until(const std::function<bool()>& pred, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

namespace {

// The widget of a top-level window, whichever of the three it has. Null without a renderer, for a
// window not drawn and for a control.
QWidget* widget_of(HWND h) {
    if (!g_renderer) return nullptr;
    auto it = g_renderer->shown_.find(h);
    if (it == g_renderer->shown_.end()) return nullptr;
    if (it->second.top) return it->second.top;
    if (it->second.menu) return it->second.menu;
    return it->second.file;
}

// Reads the text from the widget and not from the model, so a dump shows what a person sees. A
// password field holding "abc" gives "***". Kinds that show items give an empty text here and are
// read by items_of.
std::string text_of(QWidget* w, int kind) {
    QString t;
    switch (kind) {
    case QX_CTL_EDIT:
        if (auto* e = qobject_cast<QLineEdit*>(w))
            t = e->echoMode() == QLineEdit::Password ? QString(e->text().size(), '*') : e->text();
        else t = static_cast<QTextEdit*>(w)->toPlainText();
        break;
    case QX_CTL_GROUP: t = static_cast<QGroupBox*>(w)->title(); break;
    case QX_CTL_STATIC: t = static_cast<QLabel*>(w)->text(); break;
    case QX_CTL_BUTTON:
    case QX_CTL_CHECK:
    case QX_CTL_RADIO: t = static_cast<QAbstractButton*>(w)->text(); break;
    case QX_CTL_COMBO: {
        auto* b = static_cast<QComboBox*>(w);
        t = b->isEditable() ? b->currentText() : (b->currentIndex() >= 0 ? b->currentText() : QString());
        break;
    }
    default: break;
    }
    return t.toStdString();
}

// Goes by the widget's Qt type. *sel is the selected row or -1, and stays -1 for status bars and
// tool bars.
std::vector<std::string> items_of(QWidget* w, int kind, int* sel) {
    std::vector<std::string> out;
    *sel = -1;
    if (auto* b = qobject_cast<QComboBox*>(w)) {
        for (int i = 0; i < b->count(); ++i) out.push_back(b->itemText(i).toStdString());
        *sel = b->currentIndex();
    } else if (auto* l = qobject_cast<QListWidget*>(w)) {
        for (int i = 0; i < l->count(); ++i) out.push_back(l->item(i)->text().toStdString());
        *sel = l->currentRow();
    } else if (auto* t = qobject_cast<QTabBar*>(w)) {
        for (int i = 0; i < t->count(); ++i) out.push_back(t->tabText(i).toStdString());
        *sel = t->count() ? t->currentIndex() : -1;
    } else if (auto* stack = qobject_cast<QStackedWidget*>(w)) {
        return items_of(stack->widget(1), kind, sel);
    } else if (auto* v = qobject_cast<QTreeWidget*>(w)) {
        for (int i = 0; i < v->topLevelItemCount(); ++i) out.push_back(v->topLevelItem(i)->text(0).toStdString());
        *sel = v->currentItem() ? v->indexOfTopLevelItem(v->currentItem()) : -1;
    } else if (auto* s = qobject_cast<QStatusBar*>(w)) {
        for (const QString& pane : s->property("qx_panes").toStringList()) out.push_back(pane.toStdString());
    } else if (auto* tb = qobject_cast<QToolBar*>(w)) {
        for (QAction* a : tb->actions()) out.push_back(a->text().toStdString());
    }
    (void)kind;
    return out;
}

}  // namespace

// Writes a line with class and title, then a line per control with its kind, id, check mark, on or
// off and text, followed by its items, the selected one marked by a star. A window that is not
// drawn gives an empty string.
std::string qx_qt_dump(HWND hwnd) {
    QWidget* top = widget_of(hwnd);
    if (!top) return {};
    std::string cls = top->property("qx_class").toString().toStdString();
    std::string out = cls + " '" + top->windowTitle().toStdString() + "'\n";
    if (cls == kBox) {
        auto* text = top->findChild<QLabel*>("text");
        out += "text '" + (text ? text->text().toStdString() : std::string()) + "' style " +
               std::to_string(qx_box_style(hwnd)) + "\n";
    }
    for (auto& [c, w] : g_renderer->shown_[hwnd].controls) {
        // isHidden tells whether the control itself was hidden. isVisible would also be false for
        // controls of a window not on the screen.
        if (!IsWindow(c) || w->isHidden()) continue;
        int kind = qx_control_kind(c);
        auto* button = qobject_cast<QAbstractButton*>(w);
        int checked = button && button->isCheckable() && button->isChecked() ? 1 : 0;
        out += std::string(qx_control_kind_name(kind)) + " " + std::to_string(GetDlgCtrlID(c)) + " " +
               std::to_string(checked) + " " + (w->isEnabled() ? "on" : "off") + " '" + text_of(w, kind) + "'\n";
        int sel = -1;
        std::vector<std::string> items = items_of(w, kind, &sel);
        for (size_t i = 0; i < items.size(); ++i)
            out += "  item '" + items[i] + "'" + (static_cast<int>(i) == sel ? " *" : "") + "\n";
    }
    return out;
}

bool qx_qt_shown(HWND hwnd) { return widget_of(hwnd) != nullptr; }

// Asks for activation and reports whether the window has it now. The window system may grant it
// later, so a first call can return false and a repeated one true.
bool qx_qt_activate(HWND hwnd) {
    QWidget* w = widget_of(hwnd);
    if (!w) return false;
    if (!w->isActiveWindow()) {
        w->raise();
        w->activateWindow();
    }
    return w->isActiveWindow();
}

namespace {

// A focused field draws its caret only while its window is the active one,
// and when the window manager activates a window after a box over it has
// closed is a matter of timing; so pictures leave the caret out (a steady
// caret would not do).
class CaretlessStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        return metric == PM_TextCursorWidth ? 0 : QProxyStyle::pixelMetric(metric, option, widget);
    }
};

}  // namespace

bool qx_qt_grab(HWND hwnd, const char* path) {
    QWidget* w = widget_of(hwnd);
    if (!w) return false;
    // Installed on the first picture (a program that never takes one keeps
    // its caret); the style otherwise draws as the one it wraps.
    static const bool caretless = [] {
        // Wraps a fresh style of the same name, and the application takes ownership. The static
        // initializer runs this once, since wrapping again would stack proxies.
        QApplication::setStyle(new CaretlessStyle(QApplication::style()->name()));
        return true;
    }();
    (void)caretless;
    // A multi-line field keeps a caret width of its own.
    for (QTextEdit* e : w->findChildren<QTextEdit*>()) e->setCursorWidth(0);
    // Qt selects a field's text when focus reaches it from the keyboard,
    // which a text the model sets just after clears again: the model keeps
    // no selection, so neither does the picture.
    struct Selection {
        QLineEdit* edit;
        int start, length;
    };
    std::vector<Selection> selections;
    for (QLineEdit* e : w->findChildren<QLineEdit*>())
        if (e->hasSelectedText()) {
            selections.push_back({e, e->selectionStart(), e->selectionLength()});
            e->deselect();
        }
    // grab renders the widget itself, so other windows lying over it do not appear in the picture.
    const bool saved = w->grab().save(path, "PNG");
    // Puts the selections back, so that taking a picture does not change what a person was
    // editing.
    for (const Selection& s : selections) s.edit->setSelection(s.start, s.length);
    return saved;
}

// Gives the position in global screen coordinates and the size, for a window or a control. On
// false the four values are left alone.
bool qx_qt_screen_rect(HWND hwnd, int* x, int* y, int* w, int* h) {
    QWidget* widget = widget_of(hwnd);
    if (!widget) {
        // A control: its dialog's widget holds it.
        HWND parent = GetParent(hwnd);
        if (!g_renderer || !g_renderer->shown_.count(parent)) return false;
        auto& controls = g_renderer->shown_[parent].controls;
        auto it = controls.find(hwnd);
        if (it == controls.end()) return false;
        widget = it->second;
    }
    QPoint p = widget->mapToGlobal(QPoint(0, 0));
    *x = p.x();
    *y = p.y();
    *w = widget->width();
    *h = widget->height();
    return true;
}

bool qx_qt_grab_tray(HWND hwnd, UINT id, const char* path) {
    // Draws from the model's icon list, so it works without a tray on the screen.
    for (const QxTrayIcon& i : qx_tray_icons())
        if (i.hwnd == hwnd && i.id == id) return Renderer::tray_picture(i).save(path, "PNG");
    return false;
}

bool qx_qt_tray_rect(HWND hwnd, UINT id, int* x, int* y, int* w, int* h) {
    if (!g_renderer) return false;
    auto it = g_renderer->tray_.find({hwnd, id});
    if (it == g_renderer->tray_.end()) return false;
    QRect r = it->second->geometry();
    *x = r.x();
    *y = r.y();
    *w = r.width();
    *h = r.height();
    // Some systems do not report where a tray icon is. The rectangle is empty then, and the result
    // is false although the values were written.
    return r.isValid() && r.width() > 0;
}
