#pragma once

#include <memory>

namespace ocrdesk {

// A window's widgets made from its form file in the window's member initialisers, so that members
// after it may point at them. Both windows are built this way.
template <class Form, class Window>
std::unique_ptr<Form> MadeForm(Window* window) {
  auto form = std::make_unique<Form>();
  form->setupUi(window);
  return form;
}

} // namespace ocrdesk
