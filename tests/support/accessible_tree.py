"""The desktop's accessibility tree (AT-SPI, python3-gi) as the real-shell
suites read it: the WebKitGTK pages' controls by role and accessible name,
their places on the screen, the text they show, and the file choosers the
webviews and the shell open. Used where a control's place depends on the
page's layout (a long list above it) or where the text shown is the check.
"""
import time


def _atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def find(match, limit_depth=60):
    """The nodes for which `match(roles, role, name)` holds (their children are
    not searched further)."""
    Atspi = _atspi()
    found = []

    def ends_here(node):
        try:
            role, name = node.get_role(), node.get_name()
        except Exception:  # a node that went away meanwhile
            return True
        if match(Atspi.Role, role, name):
            found.append(node)
            return True
        return False
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        for _ in _subtree(desktop.get_child_at_index(i), limit_depth, stop=ends_here):
            pass
    return found


def named(role_name, name):
    """Nodes of the role `role_name` ("PUSH_BUTTON", "ENTRY", ...) called `name`."""
    return find(lambda roles, role, label: role == getattr(roles, role_name) and label == name)


def state(name):
    """The state called `name` ("SELECTED", "FOCUSED", ...)."""
    return getattr(_atspi().StateType, name)


def has_state(node, name):
    """Whether the node is in the state called `name` now (False once it went away)."""
    try:
        return node.get_state_set().contains(state(name))
    except Exception:
        return False


def selection(node):
    """(start, end) character offsets of the node's first text selection, or None."""
    Atspi = _atspi()
    try:
        if Atspi.Text.get_n_selections(node) < 1:
            return None
        selected = Atspi.Text.get_selection(node, 0)
        return selected.start_offset, selected.end_offset
    except Exception:
        return None


def box(node):
    """(x, y, width, height) of the node on the screen."""
    Atspi = _atspi()
    extents = node.get_extents(Atspi.CoordType.SCREEN)
    return extents.x, extents.y, extents.width, extents.height


def middle(node):
    x, y, width, height = box(node)
    return x + width // 2, y + height // 2


def scroll_into_view(node):
    """Asks the page to scroll the node into view; answers whether it could."""
    Atspi = _atspi()
    try:
        return bool(node.scroll_to(Atspi.ScrollType.ANYWHERE))
    except Exception:
        return False


def text_of(node):
    """The text a node holds (an entry's value, a paragraph's words), or ""."""
    Atspi = _atspi()
    try:
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)) or ""
    except Exception:
        return ""


def _subtree(node, limit_depth, depth=0, stop=lambda node: False):
    """`node` and every node below it, depth first, to `limit_depth` (a node
    that goes away meanwhile is left out with what is below it); nothing
    below a node for which `stop` holds."""
    if node is None or depth > limit_depth:
        return
    yield node
    if stop(node):
        return
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from _subtree(child, limit_depth, depth + 1, stop)


def texts_under(root, limit_depth=80):
    """Every non-empty text and name in the subtree of `root`."""
    out = []
    for node in _subtree(root, limit_depth):
        try:
            name = node.get_name()
        except Exception:  # a node that went away meanwhile
            continue
        if name:
            out.append(name)
        text = text_of(node)
        if text.strip():
            out.append(text)
    return out


def nodes_with_text(fragment, limit_depth=80):
    """Every node on the desktop whose own text holds `fragment`."""
    desktop = _atspi().get_desktop(0)
    return [node for i in range(desktop.get_child_count())
            for node in _subtree(desktop.get_child_at_index(i), limit_depth) if fragment in text_of(node)]


def any_text_contains(fragment, role_names=("DOCUMENT_WEB", "DOCUMENT_FRAME")):
    """Whether a web document on the desktop shows a text holding `fragment`."""
    Atspi = _atspi()
    roles = {getattr(Atspi.Role, r) for r in role_names if hasattr(Atspi.Role, r)}
    documents = find(lambda _roles, role, _name: role in roles)
    return any(fragment in text for document in documents for text in texts_under(document))


def file_choosers():
    """The file-chooser dialogs open on the desktop."""
    return find(lambda roles, role, _name: role == roles.FILE_CHOOSER)


def pause_after(began, step):
    """Sleeps after a check that started at `began`: `step`, or as long as the
    check took when that was longer. A walk of the tree costs the pages'
    processes as much as this one (each node is a D-Bus call they answer on
    their main thread), so a slow tree is asked at most half the time and the
    page that should change meanwhile keeps the processor it needs."""
    time.sleep(max(step, time.time() - began))


def wait(check, timeout, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        began = time.time()
        value = check()
        if value:
            return value
        pause_after(began, step)
    return check()
