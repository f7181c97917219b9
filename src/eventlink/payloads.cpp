// What a log call sends: the records of its data and file logs, the file uploads, the
// record events they go in, what the sender keeps of a queued call, and the JSON-ready
// form of every value. The log calls themselves are in log_calls.cpp.
#include "eventlink.h"

#include <algorithm>
#include <cmath>

namespace quenthor::eventlink {

// `value` as the dashboard's JSON can carry it: NumPy numbers and arrays as the Python
// numbers and lists they hold (the encoder takes no NumPy type but float64), and NaN and
// the infinities (which the HTTP library refuses to encode, losing the whole request) as
// None. Containers are copied only where something changes, so the caller's values stay
// untouched.
py::object json_ready(Call& c, py::handle value) {
    PyObject* object = value.ptr();
    if (PyFloat_Check(object)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(object))) return py::none();
        return py::reinterpret_borrow<py::object>(value);
    }
    if (object == Py_None || PyLong_Check(object) || PyUnicode_Check(object))
        return py::reinterpret_borrow<py::object>(value);
    const bool is_dict = PyDict_Check(object);
    if (!is_dict && !PyList_Check(object) && !PyTuple_Check(object)) {
        if (is_instance(value, c.global("_numpy_values")))
            return json_ready(c, value.attr("tolist")());
        return py::reinterpret_borrow<py::object>(value);
    }
    if (Py_EnterRecursiveCall(" while encoding a dashboard request")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    bool changed = false;
    if (is_dict) {
        py::dict copy;
        for (auto entry : py::reinterpret_borrow<py::dict>(value)) {
            py::object inner = json_ready(c, entry.second);
            changed = changed || !inner.is(entry.second);
            copy[entry.first] = inner;
        }
        return changed ? py::object(copy) : py::reinterpret_borrow<py::object>(value);
    }
    py::list copy;
    for (py::handle element : value) {
        py::object inner = json_ready(c, element);
        changed = changed || !inner.is(element);
        copy.append(inner);
    }
    return changed ? py::object(copy) : py::reinterpret_borrow<py::object>(value);
}

py::object upload_file(Call& c) {
    py::handle self = c.arg(0), iteration_step = c.arg(1), file_path = c.arg(2),
               content_type = c.arg(3);
    py::object entity_name = item(file_path.attr("split")("/"), -1);
    py::object ext = item(entity_name.attr("split")("."), -1);

    py::dict body;
    body["job_id"] = self.attr("job_id");
    body["step"] = iteration_step;
    body["entity_name"] = entity_name;
    body["content_type"] = py::str(content_type) + py::str("/") + ext;
    py::object answer = post(c, self, "/events/job/upload", body, Sent::log_call);
    if (!accepted(answer))
        refuse_log_call(c, self, with_response("Failed to get upload URL: ", answer));
    // Each field comes from a decoding of its own: two decodings, by design.
    py::object upload_url = item(answer.attr("json")(), py::str("upload_url"));
    py::object key = item(answer.attr("json")(), py::str("key"));

    py::object response = put_file(c, self, upload_url, file_path);
    if (!accepted(response))
        refuse_log_call(c, self, with_response("Failed to get upload key: ", response));
    return key;
}

py::object upload_log(Call& c) {
    py::handle self = c.arg(0), iteration_step = c.arg(1), payload = c.arg(2);
    py::dict body;
    body["step"] = iteration_step;
    body["job_id"] = self.attr("job_id");
    body["payload"] = payload;
    py::object response = post(c, self, "/events/job/record", body, Sent::log_call);
    if (!accepted(response))
        refuse_log_call(c, self, with_response("Failed to upload log: ", response));
    return py::none();
}

static py::dict record_object(py::handle name, py::handle type, py::handle value,
                              py::handle priority) {
    py::dict record;
    record["name"] = name;
    record["type"] = type;
    record["value"] = value;
    record["priority"] = priority;
    return record;
}

static bool forwarded_type(py::handle content_type) {
    for (const char* type : {"IMAGE", "STRING", "NUMBER", "VEGA"})
        if (eq(content_type, py::str(type))) return true;
    return false;
}

static void add_data_records(Call& c, py::list& payload, py::handle data_log) {
    for (py::handle entry : data_log.attr("items")()) {
        py::object key = item(entry, 0), value = item(entry, 1);
        if (PyDict_Check(value.ptr())) {
            payload.append(record_object(key, py::str("NUMBER"), value,
                                         c.global("NUMBER_PRIORITY")));
        } else if (forwarded_type(value.attr("content_type"))) {
            // Built from fresh reads, the content type again first, like a file's record.
            py::object type = value.attr("content_type");
            py::object data = value.attr("data");
            payload.append(record_object(key, type, data, value.attr("priority")));
        }
    }
}

// Uploads one file and records it under `key`.
static void add_file_record(py::handle self, py::list& payload, py::handle step,
                            py::handle key, py::handle file) {
    py::object path = file.attr("path");
    py::object content_type = file.attr("content_type");
    py::object storage_key = self.attr("upload_file")(step, path, "content_type"_a = content_type);
    // The record reads the file's fields after the upload, its content type again.
    py::object type = file.attr("content_type");
    py::dict value;
    value["key"] = storage_key;
    value["caption"] = file.attr("caption");
    payload.append(record_object(key, type, value, file.attr("priority")));
}
// Calls visit(key, file) for each file record of a file log, in order: a key holds one
// record or a list of them.
template <class Visit>
static void for_each_file(py::handle file_log, Visit&& visit) {
    for (py::handle entry : file_log.attr("items")()) {
        py::object key = item(entry, 0), files = item(entry, 1);
        if (!PyList_Check(files.ptr())) {
            visit(key, files);
            continue;
        }
        for (py::handle file : files) visit(key, file);
    }
}

static void add_file_records(py::handle self, py::list& payload, py::handle step,
                             py::handle file_log) {
    for_each_file(file_log, [&](py::handle key, py::handle file) {
        add_file_record(self, payload, step, key, file);
    });
}

py::list record_objects(Call& c, py::handle self, py::handle step, py::handle data_log,
                        py::handle file_log) {
    py::list payload;
    add_data_records(c, payload, data_log);
    add_file_records(self, payload, step, file_log);
    return payload;
}

// ---------------------------------------------------------------------------
// Record events that a service takes: a body of at most RECORD_BYTES (the stand-in, as a
// hosted service does, refuses one above 16 MB). A log call's record objects go, in
// order, as many to an event as fit; one too large for an event of its own is split.

// What a record event's body holds besides its record objects (step, job id, nesting),
// with room to spare.
constexpr Py_ssize_t kEnvelopeBytes = 512;

// The bytes of `value` in a record event's body: the HTTP library encodes it with the
// standard JSON encoder's defaults, after json_ready.
static Py_ssize_t encoded_bytes(Call& c, py::handle value) {
    return length(c.global("json").attr("dumps")(json_ready(c, value)));
}

// A dictionary of numbers, split into record objects of the same name that each hold as
// many of its entries, in order, as fit in `room` bytes.
static py::list split_numbers(Call& c, py::handle record, Py_ssize_t room) {
    py::list parts;
    py::dict part;
    Py_ssize_t size = 0;
    auto flush = [&] {
        if (part.empty()) return;
        parts.append(record_object(record["name"], record["type"], part, record["priority"]));
        part = py::dict();
        size = 0;
    };
    for (auto entry : py::reinterpret_borrow<py::dict>(record["value"])) {
        py::dict one;
        one[entry.first] = entry.second;
        const Py_ssize_t bytes = encoded_bytes(c, one);
        if (size + bytes > room) flush();
        part[entry.first] = entry.second;
        size += bytes;
    }
    flush();
    return parts;
}

// Any other value (a chart's text): uploaded as a JSON file, which the record object
// names as a file's record object names its upload. Told in a line, as the service
// receives it in another form.
static py::dict uploaded_record(Call& c, py::handle self, py::handle step, py::handle record,
                                Py_ssize_t bytes) {
    py::object value = record["value"];
    py::object text = PyUnicode_Check(value.ptr())
                          ? value
                          : py::object(c.global("json").attr("dumps")(json_ready(c, value)));
    py::object folder = c.global("tempfile").attr("TemporaryDirectory")();
    With scope(folder);
    py::object path = c.global("os").attr("path").attr("join")(
        scope.value, py::str("{}_{}.json").format(file_safe(record["name"]), step));
    With file(c.global("open")(path, "w", "encoding"_a = "utf-8"));
    file.value.attr("write")(text);
    file.close();
    py::object key = self.attr("upload_file")(step, path, "content_type"_a = record["type"]);
    scope.close();
    tell(c, py::str("the {} record {!r} of step {} ({:.1f} MB) is larger than a record event "
                    "may be (RECORD_BYTES): it is sent as an uploaded file")
                .format(record["type"], record["name"], step, bytes / 1048576.0));
    py::dict named;
    named["key"] = key;
    named["caption"] = "";
    return record_object(record["name"], record["type"], named, record["priority"]);
}

// The payload's record objects in events of at most RECORD_BYTES each, in order.
py::list sized_events(Call& c, py::handle self, py::handle step, py::list payload) {
    const Py_ssize_t room =
        std::max<Py_ssize_t>(index(c.global("RECORD_BYTES")).cast<Py_ssize_t>() - kEnvelopeBytes,
                             1);
    py::list events, event;
    Py_ssize_t size = 0;
    auto add_object = [&](py::handle record, Py_ssize_t bytes) {
        if (size + bytes > room && !event.empty()) {
            events.append(event);
            event = py::list();
            size = 0;
        }
        event.append(record);
        size += bytes;
    };
    for (py::handle record : payload) {
        // An object's bytes, and the separator before the next.
        const Py_ssize_t bytes = encoded_bytes(c, record) + 2;
        if (bytes <= room) {
            add_object(record, bytes);
        } else if (PyDict_Check(record["value"].ptr())) {
            for (py::handle part : split_numbers(c, record, room / 2))
                add_object(part, encoded_bytes(c, part) + 2);
        } else {
            py::dict named = uploaded_record(c, self, step, record, bytes);
            add_object(named, encoded_bytes(c, named) + 2);
        }
    }
    if (!event.empty()) events.append(event);
    return events;
}

// What the sender needs of one file record: no pixels.
static py::object sendable_file(Call& c, py::handle file) {
    py::object path = file.attr("path");
    py::object content_type = file.attr("content_type");
    py::object caption = file.attr("caption");
    return c.global("SimpleNamespace")("path"_a = path, "content_type"_a = content_type,
                                       "caption"_a = caption,
                                       "priority"_a = file.attr("priority"));
}

// The log call as the sender needs it, read when it is queued: the number dictionaries
// and forwarded records of the data log, and the path, type, caption and priority of
// each file. The images themselves are on disk, so a backlog holds no pixel arrays, nor
// records that the service never gets.
py::tuple sendable(Call& c, py::handle step, py::handle data_log, py::handle file_log) {
    py::dict data;
    for (py::handle entry : data_log.attr("items")()) {
        py::object key = item(entry, 0), value = item(entry, 1);
        if (PyDict_Check(value.ptr())) {
            data[key] = value;
            continue;
        }
        py::object type = value.attr("content_type");
        if (!forwarded_type(type)) continue;
        py::object content = value.attr("data");
        data[key] = c.global("SimpleNamespace")("content_type"_a = type, "data"_a = content,
                                                "priority"_a = value.attr("priority"));
    }
    py::dict files;  // a list of files per key, which the sender reads as the file log
    for_each_file(file_log, [&](py::handle key, py::handle file) {
        files.attr("setdefault")(key, py::list()).attr("append")(sendable_file(c, file));
    });
    return py::make_tuple(step, data, files);
}

}  // namespace quenthor::eventlink
