// A realistic lead and reminder, as the lead worker would hand them to the mail sender.
#pragma once

#include <string>

#include "common/model/time.h"
#include "service/senders/senders.h"

namespace testsupport {

// A lead of a renovation-cost quiz: a full contact form, two custom fields,
// text, multi-line, picture and file answers, and an answer whose question
// has no title.
inline model::ResultAnswer SampleAnswer(std::string content, uint64_t question_id, uint64_t answer_id,
                                        model::AnswerKind kind = model::AnswerKind::kText) {
  model::ResultAnswer a;
  a.Content = std::move(content);
  a.QuestionID = question_id;
  a.AnswerID = answer_id;
  a.Kind = kind;
  return a;
}

inline senders::TemplateData SampleLead() {
  senders::TemplateData d;
  d.QuizConfig.Theme = "Сколько стоит ремонт квартиры?";
  d.QuizConfig.Reply = "Сколько стоит ремонт квартиры?";
  d.AnswerContent.Name = "Анна Смирнова";
  d.AnswerContent.Email = "anna.smirnova.family.renovation@example.com";
  d.AnswerContent.Phone = "+7 912 345-67-89";
  d.AnswerContent.Telegram = "@anna_smirnova";
  d.AnswerContent.Address = "Москва, ул. Лесная, 5, кв. 12";
  d.AnswerContent.Custom = {{"Удобное время звонка", "после 18:00"}, {"Город", "Москва"}};
  d.AllAnswers = {
      SampleAnswer("Квартира в новостройке", 11, 101),
      SampleAnswer("`{\"Description\":\"Скандинавский\",\"Image\":\"http://cdn.example.com/styles/scandi.jpg\"}`,"
                  "`{\"Description\":\"Лофт\",\"Image\":\"https://cdn.example.com/styles/loft.jpg\"}`", 12, 102,
                  model::AnswerKind::kImage),
      SampleAnswer("Кухня 9 м²\nГостиная 18 м²\nСпальня 14 м²", 13, 103),
      SampleAnswer("https://s3.example.com/zarvo/answers/plan.pdf|0J/Qu9Cw0L0g0LrQstCw0YDRgtC40YDRiy5wZGY=", 14, 104,
                   model::AnswerKind::kFile),
      SampleAnswer("До 1,5 млн ₽ <без учёта мебели>", 15, 105),
      SampleAnswer("скрытый ответ", 16, 106),
  };
  d.QuestionsMap = {
      {101, "Какой у вас тип жилья?"},
      {102, "Какой стиль интерьера вам ближе?"},
      {103, "Какие помещения нужно отремонтировать?"},
      {104, "Прикрепите план квартиры"},
      {105, "Какой у вас бюджет?"},
  };
  d.AnswerTime = "понедельник, 5 мая 2025 г., 09:07 (UTC+03:00)";
  d.QuizID = 4217;
  return d;
}

// The reminder an owner without funds gets instead of the lead.
inline senders::TemplateData SampleReminder() {
  senders::TemplateData d;
  d.QuizConfig.Theme = "Сколько стоит ремонт квартиры?";
  d.QuizConfig.Reply = "owner@example.com";
  return d;
}

}  // namespace testsupport
