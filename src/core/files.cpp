// Files written whole: a temporary file that one rename puts in place.
#include "quenthor.h"

namespace quenthor {
namespace {

// A new file beside `path`, with its extension and a name that no other file has, opened
// for writing by open(), so that its permissions follow the umask as any file's do.
// Hidden, so that a listing of the folder does not show a file being written.
py::object open_temporary_file(Call& c, py::handle path) {
    py::object os = c.global("os");
    py::object os_path = os.attr("path");
    py::tuple folder_and_name = os_path.attr("split")(path);
    py::object extension = item(os_path.attr("splitext")(folder_and_name[1]), 1);
    for (int attempt = 1;; ++attempt) {
        py::object name = os_path.attr("join")(
            folder_and_name[0],
            py::str(".tmp-") + os.attr("urandom")(6).attr("hex")() + extension);
        try {
            return c.global("open")(name, "x+b");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt == 100) throw;
        }
    }
}

// Raises `error` again, unless it is an OSError of the system (one with an errno) that
// names no file, or a temporary one: that is raised anew naming `path`, the file the
// user asked for, with `error` as its cause.
[[noreturn]] void raise_naming(Call& c, py::error_already_set& error, py::handle path) {
    if (error.matches(PyExc_OSError)) {
        py::object value = error.value();
        py::object number = value.attr("errno"), named = value.attr("filename");
        if (!is_none(number) && (is_none(named) || !eq(named, path))) {
            py::object renamed = c.global("OSError")(number, value.attr("strerror"), path);
            renamed.attr("__cause__") = value;
            raise_error(renamed);
        }
    }
    throw error;
}

}  // namespace

// `write(file)` fills a temporary file in the folder of `path`, which one rename then
// puts in place: a write that fails or is interrupted (a full disk, Ctrl-C inside the
// encoder) leaves neither a cut-off file under the final name nor the temporary one, and
// a reader that opened an earlier file of that name reads it whole. The folder is made
// with its first file, so that a call that writes nothing (verbose 0) leaves the working
// directory as it was.
void write_in_place(Call& c, py::handle path, const std::function<void(py::handle file)>& write) {
    py::object folder = c.global("os").attr("path").attr("dirname")(path);
    if (truthy(folder)) c.global("os").attr("makedirs")(folder, "exist_ok"_a = true);
    py::object name = py::none();
    auto remove_temporary = [&] {
        if (name.is_none()) return;
        // The error on its way out is the one to report; a file that cannot be removed
        // stays behind.
        try {
            c.global("os").attr("unlink")(name);
        } catch (py::error_already_set&) {
        }
    };
    try {
        py::object temporary = open_temporary_file(c, path);
        name = temporary.attr("name");
        With file(temporary);
        write(file.value);
        file.close();
        c.global("os").attr("replace")(name, path);
    } catch (ThreadExit&) {
        throw;
    } catch (py::error_already_set& error) {
        remove_temporary();
        raise_naming(c, error, path);
    } catch (...) {
        remove_temporary();
        throw;
    }
}

}  // namespace quenthor
