// Requests to plain http on this machine (the local stand-in, a service on loopback),
// made with http.client alone. Such a request takes nothing from the environment (no
// proxy, no .netrc, no CA bundle: see send_request) and none needs TLS, so the HTTP
// library's session, adapter, pool and environment merging are all overhead: two
// requests per logged image made through it cost the client about three times the
// processor time, taken from the model's cores. What the library's path gives the rest
// of the client is kept: one deadline for the request, its socket handed to the sender
// that may cut it short, the library's errors (Timeout, ConnectionError) and its
// Response. Like every request of the client, none follows a redirect.
#include "eventlink.h"

#include <chrono>
#include <string>

namespace quenthor::eventlink {

namespace {

// `error_class`, one of the library's errors, for a request to `where` (host:port),
// saying `what` went wrong. The address's path is left out: an upload's is its credential.
[[noreturn]] void raise_library_error(Call& c, const char* error_class, py::handle where,
                                      py::str what, py::handle cause) {
    py::object error = c.global(error_class)(py::str("{}: {}").format(where, what));
    error.attr("__cause__") = cause;
    raise_error(error);
}

// The body and headers of the request as the HTTP library would make them of `options`:
// JSON (allow_nan off, as the library encodes it) or an open file sent as it is, with its
// length, and the caller's headers.
std::pair<py::object, py::dict> body_and_headers(Call& c, py::dict options) {
    py::dict headers;
    py::object body = py::none();
    if (options.contains("json")) {
        try {
            body = c.global("json").attr("dumps")(options["json"], "allow_nan"_a = false)
                       .attr("encode")("utf-8");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raise_error(c.global("InvalidJSONError")(e.value()));
        }
        headers["Content-Type"] = "application/json";
    } else if (options.contains("data")) {
        body = options["data"];
        py::object file_size = c.global("os").attr("fstat")(body.attr("fileno")()).attr("st_size");
        long long left = file_size.cast<long long>() - body.attr("tell")().cast<long long>();
        headers["Content-Length"] = py::str(std::to_string(left));
    }
    if (options.contains("headers") && !is_none(options["headers"]))
        headers.attr("update")(options["headers"]);
    // The client makes one request per connection.
    headers["Connection"] = "close";
    return {body, headers};
}

// The answer as the HTTP library's Response, which the client and its callers read.
py::object library_response(Call& c, py::handle url, py::handle reply, py::object content) {
    py::object response = c.global("Response")();
    response.attr("status_code") = reply.attr("status");
    response.attr("reason") = reply.attr("reason");
    py::object headers = c.global("CaseInsensitiveDict")(reply.attr("getheaders")());
    response.attr("headers") = headers;
    response.attr("encoding") = c.global("get_encoding_from_headers")(headers);
    response.attr("_content") = content;
    response.attr("_content_consumed") = true;
    response.attr("url") = url;
    return response;
}

}  // namespace

// `method` to `url`, read by the library as `parts`, with the library's keyword options
// (timeout, a urllib3 Timeout whose total is the deadline; json or data; headers).
py::object send_to_this_machine(Call& c, py::handle method, py::handle url, py::handle parts,
                                py::dict options) {
    const double seconds = options["timeout"].attr("total").cast<double>();
    py::object host = parts.attr("host").attr("strip")("[]");
    py::object port = parts.attr("port");
    if (is_none(port)) port = py::int_(80);
    py::str where = py::str("{}:{}").format(parts.attr("host"), port);
    auto timed_out = [&](py::handle cause) {
        raise_library_error(c, "ReadTimeout", where,
                            py::str("Read timed out. (read timeout={})").format(seconds), cause);
    };
    // The deadline keeps the clock of the socket timeouts that enforce it.
    const auto begun = std::chrono::steady_clock::now();
    auto remaining = [&] {
        std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begun;
        if (spent.count() >= seconds) timed_out(py::none());
        return seconds - spent.count();
    };
    auto [body, headers] = body_and_headers(c, options);
    py::object connection = c.global("HTTPConnection")(host, port, "timeout"_a = seconds,
                                                         "blocksize"_a = 1 << 16);
    With closing(c.global("closing")(connection));
    try {
        connection.attr("connect")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TimeoutError))
            raise_library_error(c, "ConnectTimeout", where,
                                py::str("Connection timed out. (connect timeout={})").format(seconds),
                                e.value());
        if (!e.matches(PyExc_OSError)) throw;
        raise_library_error(c, "ConnectionError", where, py::str(e.value()), e.value());
    }
    py::object socket = connection.attr("sock");
    hand_to_tracker(c, socket);
    try {
        socket.attr("settimeout")(remaining());
        try {
            connection.attr("request")(method, parts.attr("request_uri"), body, headers);
        } catch (py::error_already_set& e) {
            // A service may answer before it has read the whole body (a refusal of its
            // size) and close: its answer is still there to read.
            if (!e.matches(PyExc_BrokenPipeError) && !e.matches(PyExc_ConnectionResetError))
                throw;
        }
        socket.attr("settimeout")(remaining());
        py::object reply = connection.attr("getresponse")();
        py::object content = reply.attr("read")();
        closing.close();
        return library_response(c, url, reply, content);
    } catch (py::error_already_set& e) {
        if (e.matches(c.global("RequestException"))) throw;
        if (e.matches(PyExc_TimeoutError)) timed_out(e.value());
        // A socket that a stop shut down ends the request here too.
        if (!e.matches(PyExc_OSError) && !e.matches(c.global("HTTPException"))) throw;
        raise_library_error(c, "ConnectionError", where,
                            py::str("Connection aborted: {!r}").format(e.value()), e.value());
    }
}

}  // namespace quenthor::eventlink
