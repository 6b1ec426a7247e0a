-- Demo data: a quiz owner without any paid leads yet (only a badge privilege
-- that ran out ten days ago), a mail lead target, a kitchen quiz with questions
-- on four pages and one finished respondent session with text, picture and
-- file answers.
INSERT INTO account (id, user_id) VALUES ('5b0c6a52-3f4e-4a51-9d8e-2c7b1e0f9a31', 'demo-owner');
INSERT INTO privileges (privilegeid, account_id, privilege_name, amount, created_at) VALUES
  ('zarvoHideBadge', '5b0c6a52-3f4e-4a51-9d8e-2c7b1e0f9a31', 'Скрытие логотипа', 30,
   CURRENT_TIMESTAMP - INTERVAL '40 days');
INSERT INTO quiz (id, qid, accountid, name, status, config) VALUES
  (1, '9a1e5c37-64b2-4f0d-8c3e-5d2a7b9f1e04', 'demo-owner', 'Подбор кухни', 'start',
   '{"resultInfo":{"when":"email","theme":"Новая заявка: подбор кухни","reply":"","repl_name":""}}');
SELECT setval('quiz_id_seq', 1);
INSERT INTO leadtarget (accountid, type, quizid, target) VALUES ('demo-owner', 'mail', 0, 'owner@demo.test');
INSERT INTO question (id, quiz_id, title, description, page, questiontype) VALUES
  (1, 1, 'Какая форма кухни вам нужна?', 'Выберите планировку, которая подходит вашему помещению.', 1, 'variant'),
  (2, 1, 'Выберите стиль', 'Покажем проекты в похожем стиле.', 2, 'images'),
  (3, 1, 'Когда планируете покупку?', 'От этого зависят сроки замера и производства.', 3, 'text'),
  (4, 1, 'Прикрепите план помещения', 'Подойдёт фото или скан с размерами.', 4, 'file');
SELECT setval('question_id_seq', 4);
INSERT INTO answer (quiz_id, question_id, session, content) VALUES
  (1, 1, 'demo-session', 'Угловая'),
  (1, 2, 'demo-session', '`{"Description":"Скандинавский","Image":"https://picsum.photos/seed/kitchen/300/200"}`'),
  (1, 3, 'demo-session', 'В течение месяца, после ремонта'),
  (1, 4, 'demo-session', 'план-кухни.pdf');
