#include "service/senders/lead_sender.h"

#include <string_view>

namespace senders {

namespace {

const std::string* AsText(const std::any& v, std::string& buf) {
  if (const auto* s = std::any_cast<std::string>(&v)) return s;
  if (const auto* sv = std::any_cast<std::string_view>(&v)) return &(buf = std::string(*sv));
  if (const auto* cs = std::any_cast<const char*>(&v); cs && *cs) return &(buf = *cs);
  return nullptr;
}

}  // namespace

absl::Status MailLeadSender::SendLead(const base::Context& ctx, const LeadData& data) {
  std::string buf;
  const std::string* to = AsText(data.To, buf);
  if (to == nullptr) return absl::InvalidArgumentError("mail recipient is not a text");
  return SendMailWithAttachment(ctx, *to, data.Subject, data.Template, data.TemplateData, {});
}

absl::Status MailLeadSender::SendMailWithAttachment(const base::Context& ctx, const std::string& recipient,
                                                    const std::string& subject, std::string_view tmpl,
                                                    const TemplateData& data,
                                                    const std::vector<clients::Attachment>& attachments) const {
  TemplateData clean = sanitizeHTMLData(data);
  absl::StatusOr<std::string> html = generateTextFromTemplate(clean, tmpl);
  if (!html.ok()) return html.status();
  return client->MailSender(ctx, clients::Message{
                                     .To = recipient,
                                     .Subject = subject,
                                     .HtmlBody = *std::move(html),
                                     .Attachments = attachments,
                                 });
}

std::shared_ptr<MailLeadSender> NewMailLeadSender(std::shared_ptr<clients::SmtpClient> client) {
  return std::make_shared<MailLeadSender>(std::move(client));
}

}  // namespace senders
