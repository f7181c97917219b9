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

// The 8-bit pixels that the PNG file holds and Weights & Biases receives; greyscale, RGB
// or RGBA by the shape. Handing wandb these rather than the float pixels keeps its copy
// identical to the file: wandb casts floats to 8 bits without scaling them, which turns
// [0, 1] into black.
static py::object eight_bit(py::handle prepared) {
    return (prepared * py::int_(255)).attr("astype")("uint8");
}

static py::object eight_bit_image(Call& c, py::handle prepared) {
    return c.global("Image").attr("fromarray")(eight_bit(prepared));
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
    py::bytes png = png_file(c, eight_bit(prepared));
    write_in_place(c, stored_path, [&](py::handle file) { file.attr("write")(png); });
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
