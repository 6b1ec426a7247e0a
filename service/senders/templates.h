// The built-in notification templates (Mustache texts), rendered over the
// view of a senders::TemplateData (see service/senders/view.h).
#pragma once

#include <string_view>

namespace senders {

// Fixed addresses of the product that the templates show.
extern const std::string_view kSiteURL;      // "https://zarvo.ru"
extern const std::string_view kSiteAddress;  // "zarvo.ru", shown as text
extern const std::string_view kLogoURL;
extern const std::string_view kWalletURL;

// New lead, for the quiz owner: mail (HTML), Telegram (Markdown-style text), WhatsApp (empty).
extern const std::string_view toClientTemplate;
extern const std::string_view toClientTgTemplate;
extern const std::string_view toClientWhatsAppTemplate;

// The owner has no funds left to receive the lead: mail, Telegram, WhatsApp (empty).
extern const std::string_view reminderTemplate;
extern const std::string_view reminderTgTemplate;
extern const std::string_view reminderWhatsAppTemplate;

}  // namespace senders
