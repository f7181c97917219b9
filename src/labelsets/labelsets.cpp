// quenthor.labelsets: ready-made class lists for the class_list argument of
// generate, the ImageNet-1k class index first. The module is this one file and the label
// table that the build generates from data/imagenet1k_labels.txt.
#include "quenthor.h"

namespace quenthor {
namespace {

// Class k of a 1000-class ImageNet-1k classifier, with its WordNet synonyms.
const char* const kImagenetLabels[] = {
#include "imagenet_labels.inc"
};

// Builds a Python list of str from C string literals, in the order given, so index k of the list
// is the k-th literal; an empty initializer gives an empty list, and every pointer must be
// non-null.
py::list list_of(std::initializer_list<const char*> items) {
    py::list result;
    for (const char* item : items) result.append(py::str(item));
    return result;
}

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(labelsets, "Class lists of public image datasets, for generate's class_list.") {
    using namespace quenthor;
    // Maps each position in the generated label table to its full label string.
    py::dict imagenet_dict;
    // std::size follows the length of the included table, so the keys run from 0 to one less than
    // its entry count, with no gaps; kImagenetLabels[0] becomes key 0.
    for (size_t k = 0; k < std::size(kImagenetLabels); ++k)
        imagenet_dict[py::int_(k)] = py::str(kImagenetLabels[k]);
    // Must run before the loop below, which reads imagenet_dict back from the module's globals
    // rather than from the local dict.
    m.set("imagenet_dict", imagenet_dict);

    // The short name is everything before the first comma, blanks kept.
    py::list imagenet;
    // Python dicts keep insertion order, so values() yields labels by ascending key and
    // imagenet[k] is the short form of imagenet_dict[k]. For a label "x, y, z", split(",") gives
    // ["x", " y", " z"] and item 0 is "x"; a label with no comma is kept whole.
    for (py::handle label : item(m.globals(), py::str("imagenet_dict")).attr("values")())
        imagenet.append(item(label.attr("split")(","), 0));
    m.set("imagenet", imagenet);

    // Unlike every other list here, mnist holds the ints 0 to 9, not strings.
    m.set("mnist", py::list(py::module_::import("builtins").attr("range")(10)));
    // Each list keeps its entries exactly as written, with underscores, spaces and case differing
    // from list to list, so callers compare them verbatim.
    m.set("beans", list_of({"angular_leaf_spot", "bean_rust", "healthy"}));
    m.set("cats_v_dogs", list_of({"cat", "dog"}));
    m.set("hotdog", list_of({"hot dog", "not hot dog"}));
    m.set("memes", list_of({"Bollywood memes", "Industrialist", "Political memes",
                            "Singer memes", "Sports memes"}));
    m.set("food", list_of({
        "apple_pie", "baby_back_ribs", "baklava", "beef_carpaccio", "beef_tartare",
        "beet_salad", "beignets", "bibimbap", "bread_pudding", "breakfast_burrito",
        "bruschetta", "caesar_salad", "cannoli", "caprese_salad", "carrot_cake", "ceviche",
        "cheesecake", "cheese_plate", "chicken_curry", "chicken_quesadilla", "chicken_wings",
        "chocolate_cake", "chocolate_mousse", "churros", "clam_chowder", "club_sandwich",
        "crab_cakes", "creme_brulee", "croque_madame", "cup_cakes", "deviled_eggs", "donuts",
        "dumplings", "edamame", "eggs_benedict", "escargots", "falafel", "filet_mignon",
        "fish_and_chips", "foie_gras", "french_fries", "french_onion_soup", "french_toast",
        "fried_calamari", "fried_rice", "frozen_yogurt", "garlic_bread", "gnocchi",
        "greek_salad", "grilled_cheese_sandwich", "grilled_salmon", "guacamole", "gyoza",
        "hamburger", "hot_and_sour_soup", "hot_dog", "huevos_rancheros", "hummus",
        "ice_cream", "lasagna", "lobster_bisque", "lobster_roll_sandwich",
        "macaroni_and_cheese", "macarons", "miso_soup", "mussels", "nachos", "omelette",
        "onion_rings", "oysters", "pad_thai", "paella", "pancakes", "panna_cotta",
        "peking_duck", "pho", "pizza", "pork_chop", "poutine", "prime_rib",
        "pulled_pork_sandwich", "ramen", "ravioli", "red_velvet_cake", "risotto", "samosa",
        "sashimi", "scallops", "seaweed_salad", "shrimp_and_grits", "spaghetti_bolognese",
        "spaghetti_carbonara", "spring_rolls", "steak", "strawberry_shortcake", "sushi",
        "tacos", "takoyaki", "tiramisu", "tuna_tartare", "waffles"}));
    // Position in the list is the order written here; no list is sorted or deduplicated after it
    // is built.
    m.set("cifar10", list_of({"airplane", "automobile", "bird", "cat", "deer", "dog", "frog",
                              "horse", "ship", "truck"}));
    m.set("imagenette", list_of({"tench", "English springer", "cassette player", "chain saw",
                                 "church", "French horn", "garbage truck", "gas pump",
                                 "golf ball", "parachute"}));
    // Not alphabetical: index 0 is "PNEUMONIA" and index 1 is "NORMAL".
    m.set("chestx", list_of({"PNEUMONIA", "NORMAL"}));
    m.set("lung_colon", list_of({"Lung benign tissue", "Lung adenocarcinoma",
                                 "Lung squamous cell carcinoma", "Colon adenocarcinoma",
                                 "Colon benign tissue"}));
    m.set("human_action", list_of({"calling", "clapping", "cycling", "dancing", "drinking",
                                   "eating", "fighting", "hugging", "laughing",
                                   "listening_to_music", "running", "sitting", "sleeping",
                                   "texting", "using_laptop"}));
    // Age ranges stay strings, and the last one is open-ended, so they are not parsed as numbers.
    m.set("age", list_of({"0-2", "3-9", "10-19", "20-29", "30-39", "40-49", "50-59", "60-69",
                          "70+"}));
    m.set("seedlings", list_of({"Black-grass", "Charlock", "Cleavers", "Common Chickweed",
                                "Common wheat", "Fat Hen", "Loose Silky-bent", "Maize",
                                "Scentless Mayweed", "Shepherds Purse",
                                "Small-flowered Cranesbill", "Sugar beet"}));
}
