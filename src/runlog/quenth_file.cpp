// QuenthFile, one image of a file log, written as PNG when it is made; and the atomic
// writing (a temporary file renamed into place) that chart rows share.
#include "runlog.h"

namespace quenthor::runlog {

// One image as (height, width) or (height, width, channels), in an array of its own
// whose floating type keeps normalised values.
static py::object laid_out(Call& c, py::handle pixels, py::handle mode) {
    py::object np = c.global("np");
    py::object shape = pixels.attr("shape");
    py::object image;
    if (eq(item(shape, 0), py::int_(1)))
        image = item(pixels, 0);
    else if (eq(item(shape, -1), py::int_(1)))
        image = np.attr("squeeze")(pixels, "axis"_a = -1);
    else if (eq(mode, py::str("pt")))
        image = np.attr("transpose")(pixels, py::make_tuple(1, 2, 0));
    else
        image = py::reinterpret_borrow<py::object>(pixels);
    return np.attr("array")(image, "dtype"_a = np.attr("result_type")(image, np.attr("float32")));
}

// Colour and alpha are scaled independently, so a faint mask still spans [0, 1]. Only a
// three-axis image has an alpha channel: a greyscale image four pixels wide is scaled whole.
static py::object normalised(Call& c, py::handle image) {
    py::object normalise = c.global("normalise");
    py::object shape = image.attr("shape");
    if (length(shape) != 3 || !eq(item(shape, -1), py::int_(4))) return normalise(image);
    py::object colour = py::make_tuple(every(), every(), up_to(-1));
    py::object alpha = py::make_tuple(every(), every(), from(-1));
    image[colour] = normalise(item(image, colour));
    image[alpha] = normalise(item(image, alpha));
    return py::reinterpret_borrow<py::object>(image);
}

// The 8-bit image that the PNG file holds and Weights & Biases receives; Pillow picks
// greyscale, RGB or RGBA from the shape. Handing wandb this image rather than the
// float pixels keeps its copy identical to the file: wandb casts floats to 8 bits
// without scaling them, which turns [0, 1] into black.
static py::object eight_bit_image(Call& c, py::handle prepared) {
    py::object bytes = (prepared * py::int_(255)).attr("astype")("uint8");
    return c.global("Image").attr("fromarray")(bytes);
}

// A new file beside `path`, with its extension (by which Pillow picks the format) and a
// name that no other file has, opened for writing as Pillow opens a file it saves to:
// open() makes it, so its permissions follow the umask. Hidden, so that a listing of the
// folder does not show a file being written.
static py::object open_temporary_file(Call& c, py::handle path) {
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
[[noreturn]] static void raise_naming(Call& c, py::error_already_set& error, py::handle path) {
    if (error.matches(PyExc_OSError)) {
        py::object value = error.value();
        py::object number = value.attr("errno"), named = value.attr("filename");
        if (!is_none(number) && (is_none(named) || !eq(named, path))) {
            py::object renamed = c.global("OSError")(number, value.attr("strerror"), path);
            renamed.attr("__cause__") = value;
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(renamed.ptr())), renamed.ptr());
            throw py::error_already_set();
        }
    }
    throw error;
}

// `write(file)` fills a temporary file in the folder of `path`, which one rename then
// puts in place: a write that fails or is interrupted (a full disk, Ctrl-C inside the
// encoder) leaves neither a cut-off file under the final name nor the temporary one, and
// a reader that opened an earlier file of that name reads it whole. The folder is made
// with its first file, so that a call that writes nothing (verbose 0) leaves the working
// directory as it was.
void write_in_place(Call& c, py::handle path, const std::function<void(py::handle file)>& write) {
    py::object folder = c.global("os").attr("path").attr("dirname")(path);
    if (truthy(folder)) c.global("makedirs")(folder, "exist_ok"_a = true);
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

py::object file_init(Call& c) {
    py::handle self = c.arg(0), content_type = c.arg(1), path = c.arg(2), pixels = c.arg(3),
               mode = c.arg(6);
    self.attr("content_type") = content_type;
    py::object stored_path = truthy(path) ? py::reinterpret_borrow<py::object>(path) : py::str("");
    self.attr("path") = stored_path;
    py::object last_piece = item(stored_path.attr("split")("/"), -1);
    self.attr("name") = item(last_piece.attr("split")("."), 0);
    self.attr("pixels") = pixels;
    self.attr("caption") = c.arg(4);
    self.attr("priority") = c.arg(5);
    self.attr("mode") = mode;
    if (!eq(self.attr("content_type"), py::str("IMAGE"))) return py::none();

    py::object prepared = normalised(c, laid_out(c, pixels, mode));
    self.attr("pixels") = prepared;
    py::object image = eight_bit_image(c, prepared);
    write_in_place(c, stored_path, [&](py::handle file) { image.attr("save")(file); });
    return py::none();
}

// The image comes from the record's file, which holds the 8-bit image that encoding the
// pixels would give again (a record that the result table keeps has no pixels at all);
// Weights & Biases copies the file rather than encode the image once more. A record
// without a file gives its pixels.
py::object file_to_wandb_image(Call& c) {
    py::handle self = c.arg(0);
    if (!eq(self.attr("content_type"), py::str("IMAGE"))) return py::none();
    py::object path = self.attr("path"), pixels = self.attr("pixels");
    py::object image = truthy(path) || pixels.is_none() ? path : eight_bit_image(c, pixels);
    return c.global("wandb").attr("Image")(image, "caption"_a = self.attr("caption"));
}

py::object kept_record(Call& c, py::handle record) {
    py::object cls = c.global("QuenthFile");
    py::object kept = cls.attr("__new__")(cls);
    for (const char* field : {"content_type", "path", "name", "caption", "priority", "mode"})
        py::setattr(kept, field, record.attr(field));
    kept.attr("pixels") = py::none();
    return kept;
}

py::object image_file_record(Call& c, py::handle path, py::handle caption, py::handle mode) {
    py::object cls = c.global("QuenthFile");
    py::object kept = cls.attr("__new__")(cls);
    kept.attr("content_type") = "IMAGE";
    kept.attr("path") = path;
    py::object last_piece = item(py::str(path).attr("split")("/"), -1);
    kept.attr("name") = item(last_piece.attr("split")("."), 0);
    kept.attr("pixels") = py::none();
    kept.attr("caption") = caption;
    kept.attr("priority") = 1;
    kept.attr("mode") = mode;
    return kept;
}

}  // namespace quenthor::runlog
