-- Demo data: one quiz owner with a counted tariff, a mail lead target, a quiz
-- with three questions and one finished respondent session.
INSERT INTO account (user_id) VALUES ('demo-owner');
INSERT INTO privileges (privilegeid, account_id, privilege_name, amount)
  SELECT 'quizCnt', id, 'Количество заявок', 5 FROM account WHERE user_id = 'demo-owner';
INSERT INTO quiz (accountid, name, config)
  VALUES ('demo-owner', 'Подбор кухни',
          '{"resultInfo":{"when":"email","theme":"Новая заявка: подбор кухни","reply":"","repl_name":""}}');
INSERT INTO leadtarget (accountid, type, quizid, target) VALUES ('demo-owner', 'mail', 0, 'owner@demo.test');
INSERT INTO question (quiz_id, title, page, questiontype) VALUES
  (1, 'Какая форма кухни вам нужна?', 1, 'variant'),
  (1, 'Выберите стиль', 2, 'images'),
  (1, 'Когда планируете покупку?', 3, 'text');
INSERT INTO answer (quiz_id, question_id, session, content) VALUES
  (1, 1, 'demo-session', 'Угловая'),
  (1, 2, 'demo-session', '`{"Description":"Скандинавский","Image":"https://picsum.photos/seed/kitchen/300/200"}`'),
  (1, 3, 'demo-session', 'В течение месяца');
