// Reads a picture of robotsim's as XML, for the tests that check what it shows.
#pragma once

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <string>
#include <vector>

// Parses a picture's text once into a libxml document and answers XPath queries over it. The
// constructor builds the document and, if the parse gave one, a query context bound to it with the
// prefix "s" registered; ok() tells whether there is a document. count and legend both go through
// texts, which copies node contents into strings, so no result points into the libxml tree.
class svg_xml {
  public:
    explicit svg_xml(const std::string& text)
        : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "picture.svg", nullptr,
                             XML_PARSE_NONET),
               xmlFreeDoc) {
        if (doc_) {
            xpath_.reset(xmlXPathNewContext(doc_.get()));
            // XPath 1.0 knows no default namespace: without a registered prefix, a bare name such
            // as "text" would match no SVG element.
            xmlXPathRegisterNs(xpath_.get(), BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
        }
    }

    bool ok() const { return doc_ != nullptr; }

    // The text of every node the path selects ("s:" names the SVG namespace).
    std::vector<std::string> texts(const char* path) const {
        std::vector<std::string> out;
        std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> found(
            xmlXPathEvalExpression(BAD_CAST path, xpath_.get()), xmlXPathFreeObject);
        // A path that does not evaluate to a node set gives the same empty list as one that
        // matches nothing.
        if (!found || found->nodesetval == nullptr) {
            return out;
        }
        for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
            xmlChar* text = xmlNodeGetContent(found->nodesetval->nodeTab[i]);
            out.emplace_back(reinterpret_cast<const char*>(text));
            xmlFree(text);
        }
        return out;
    }

    std::size_t count(const char* path) const { return texts(path).size(); }

    // The legend line that begins with `label`, or "".
    std::string legend(const std::string& label) const {
        for (const std::string& line : texts("//s:g[@id='legend']/s:text")) {
            if (line.rfind(label, 0) == 0) {
                return line;
            }
        }
        return "";
    }

  private:
    struct free_context {
        void operator()(xmlXPathContextPtr c) const { xmlXPathFreeContext(c); }
    };
    // Declared before xpath_, so destroyed after it: the context refers to this document.
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc_;
    std::unique_ptr<xmlXPathContext, free_context> xpath_;
};
