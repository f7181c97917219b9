// Where the dashboard key may go: the API base address and the checks that keep plain
// http to this machine, the key's own check, and the proxies a request may go through.
#include "eventlink.h"

namespace quenthor::eventlink {

const char* const kUrlVariable = "QUENTHOR_DASHBOARD_URL";
const char* const kDefaultUrl = QUENTHOR_DEFAULT_DASHBOARD_URL;

static bool is_loopback_host(Call& c, py::handle host) {
    if (eq(host, py::str("localhost"))) return true;
    try {
        return truthy(c.global("ipaddress").attr("ip_address")(host).attr("is_loopback"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;  // a host name other than localhost
    }
}

[[noreturn]] static void refuse_address(const std::string& why) {
    throw py::value_error(std::string(kUrlVariable) + " must " + why);
}

// Characters that parsers of addresses disagree on, or that hide what an address says.
static bool has_ambiguous_character(py::handle url) {
    py::str text = py::reinterpret_borrow<py::str>(url);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(text.ptr(), i);
        bool control = ch < 0x20 || (ch >= 0x7f && ch < 0xa0);
        if (ch == '\\' || control || Py_UNICODE_ISSPACE(ch)) return true;
    }
    return false;
}

// The parts of `url` as the HTTP library itself reads them: from the request address
// that it prepares, with the parser it connects with. Raises the library's error for an
// address it cannot read.
py::object library_reading(Call& c, py::handle url) {
    py::object prepared = c.global("PreparedRequest")();
    prepared.attr("prepare_url")(url, py::none());
    return c.global("parse_url")(prepared.attr("url"));
}

// Where a request to `url` goes: (scheme, host, port) as the HTTP library reads them, so
// that no other reading of the address decides where the key goes. Messages name scheme
// and host at most, never the whole address, which may carry credentials.
py::tuple destination(Call& c, py::handle url) {
    if (!PyUnicode_Check(url.ptr()) || has_ambiguous_character(url))
        refuse_address("not hold user info, backslashes, blank space or control characters");
    py::object parts;
    try {
        parts = library_reading(c, url);
    } catch (py::error_already_set& e) {
        if (!e.matches(c.global("RequestException"))) throw;
        refuse_address("be an https address, or an http address of this machine; got an "
                       "address that the HTTP library cannot read");
    }
    if (!is_none(parts.attr("auth")))
        refuse_address("not hold user info, backslashes, blank space or control characters");
    py::object scheme = parts.attr("scheme"), host = parts.attr("host");
    if (is_none(host) || !truthy(host)) host = py::none();
    return py::make_tuple(scheme, host, parts.attr("port"));
}

bool plain_http_to_this_machine(Call& c, py::handle scheme, py::handle host) {
    // The parser keeps the brackets of an IPv6 address.
    return !is_none(host) && eq(scheme, py::str("http")) &&
           is_loopback_host(c, host.attr("strip")("[]"));
}

// The key goes wherever this address points, so plain http is allowed only to this
// machine.
py::tuple allowed_destination(Call& c, py::handle url) {
    py::tuple where = destination(c, url);
    py::object scheme = where[0], host = where[1];
    if (!is_none(host) && eq(scheme, py::str("https"))) return where;
    if (plain_http_to_this_machine(c, scheme, host)) return where;
    py::str got = py::str("; got scheme {!r} and host {!r}").format(scheme, host);
    refuse_address("be an https address, or an http address of this machine (127.0.0.0/8, "
                   "localhost, ::1), so that the dashboard key is never sent in the clear" +
                   got.cast<std::string>());
}

py::object dashboard_url(Call& c) {
    return c.global("os").attr("environ").attr("get")(kUrlVariable, kDefaultUrl);
}

// A header value is Latin-1 text; the HTTP library refuses one that is not text, holds a
// line break or starts with blank space, and fails on characters beyond Latin-1, with
// errors that quote the value or part of it. Such a key, and one with control characters
// (which no key holds), is refused here instead, before anything is registered or sent,
// without quoting any of it.
void check_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        throw py::type_error("quenth_api_key must be a str, not " +
                             std::string(Py_TYPE(key.ptr())->tp_name));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key.ptr());
    bool carried = true;
    for (Py_ssize_t i = 0; i < length && carried; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(key.ptr(), i);
        bool control = ch < 0x20 || (ch >= 0x7f && ch < 0xa0);
        carried = ch <= 0xff && !control;
    }
    bool leading_blank = length > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(key.ptr(), 0));
    if (!carried || leading_blank)
        throw py::value_error(
            "quenth_api_key cannot travel in an HTTP header: it must hold printable Latin-1 "
            "characters only (no line breaks or other control characters) and must not "
            "start with blank space");
}

// The proxies of a request to `scheme` and `host`: for plain http to this machine none at
// all, where a proxy from the environment (HTTP_PROXY, ALL_PROXY, either case) would get
// the request, key included, in the clear; else None, the environment's. Such a request
// reads nothing from the environment (send_request), so no proxy of the environment is
// put under the empty set given here.
py::object proxies_for(Call& c, py::handle scheme, py::handle host) {
    if (!plain_http_to_this_machine(c, scheme, host)) return py::none();
    return py::dict();
}

}  // namespace quenthor::eventlink
