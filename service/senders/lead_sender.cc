/*
 * Delivers a lead by mail. SendLead forwards to SendMailWithAttachment, which strips markup from
 * the template data, renders the Mustache template over that stripped copy and hands the resulting
 * HTML to the shared mail client.
 */
#include "service/senders/lead_sender.h"

#include <string_view>

namespace senders {

absl::Status MailLeadSender::SendLead(const base::Context& ctx, const LeadData& data) {
  return SendMailWithAttachment(ctx, data.To, data.Subject, data.Template, data.TemplateData, {});
}

absl::Status MailLeadSender::SendMailWithAttachment(const base::Context& ctx, const std::string& recipient,
                                                    const std::string& subject, std::string_view tmpl,
                                                    const TemplateData& data,
                                                    const std::vector<clients::Attachment>& attachments) const {
  // Stripping happens before rendering, so the template's own markup survives while markup inside
  // the data does not; the caller's data is left unchanged.
  TemplateData clean = sanitizeHTMLData(data);
  absl::StatusOr<std::string> html = generateTextFromTemplate(clean, tmpl);
  // A rendering error returns before the client is called, so nothing is sent.
  if (!html.ok()) return html.status();
  return client->MailSender(ctx, clients::Message{
                                     .To = recipient,
                                     .Subject = subject,
                                     .HtmlBody = *std::move(html),
                                     .Attachments = attachments,
                                 });
}

// Ownership of the client is shared between the sender and every other holder of the pointer.
std::shared_ptr<MailLeadSender> NewMailLeadSender(std::shared_ptr<clients::SmtpClient> client) {
  return std::make_shared<MailLeadSender>(std::move(client));
}

}  // namespace senders
