// What each list is for and how to use it: the help cards (the "?" beside a
// list's title, and the stand-in for an empty list) and the method guide.
// Every view kind but search has a card.

export const HELP = {
  inbox: {
    title: "Inbox: everything you haven't decided about yet",
    what:
      'Capture things the moment they come up (Ctrl+Alt+Space works from any app), without sorting them. ' +
      'Once a day, go through the Inbox and decide what each item is.',
    advice: [
      'Takes two minutes or less? Do it now and tick it off.',
      'Has a date? Give it one, and it goes to Scheduled.',
      'Someone else has to do it? Move it to Waiting For.',
      'Maybe, one day? Move it to Someday/Maybe.',
      'Needs several steps? Make it a project. Everything else goes to Next Actions, or gets deleted.',
    ],
    example: 'The goal: an empty Inbox at the end of the day, because every item found its place.',
  },
  today: {
    title: 'Today: what you plan to do today',
    what: 'Tasks due today or overdue, tasks whose start date has come, and the ones you picked for today.',
    advice: [
      'In the morning, pick a few tasks from Next Actions with the sun button.',
      'Keep it short: a list you can finish beats a list that shames you.',
      'Whatever is left tonight simply stays where it came from; nothing is lost.',
    ],
  },
  starred: {
    title: 'Starred: what matters most',
    what: 'Every task you starred, from every list. Sort can also put starred tasks on top of any list.',
    advice: [
      'Star sparingly: when everything is important, nothing is.',
      'Look here first when you choose what goes on Today.',
    ],
  },
  next: {
    title: 'Next Actions: decided, with no date',
    what:
      'Actions you have decided to do, as soon as you can. Tasks with a date are in Scheduled ' +
      'and turn up on Today on their day.',
    advice: [
      'Start each one with a verb: what will you physically do?',
      'Every active project needs at least one action here, or it is stalled.',
      'Contexts show what you can do where you are right now.',
    ],
    example: 'Not "Car" but "Call the garage about the brake check".',
  },
  waiting: {
    title: 'Waiting For: things other people owe you',
    what: 'Hand-offs, replies and deliveries you are waiting for.',
    advice: [
      'Name the person and the thing, so you know whom to chase.',
      'Give it a date and it shows in Scheduled, and on Today that day.',
      'Go through the list in the weekly review and follow up on anything late.',
    ],
    example: '"Anna: signed contract", "Plumber: quote for the bathroom".',
  },
  scheduled: {
    title: 'Scheduled: everything with a date',
    what:
      'Every open task with a due date, earliest first with the late ones on top, ' +
      'and tasks that start later.',
    advice: [
      'Use a due date only for a real deadline.',
      'Use a start date for a task not worth seeing before a given day.',
      'On its day, a task comes to Today by itself.',
    ],
    example: 'Renew the passport: due in June, starting in April, when it is time to book the appointment.',
  },
  someday: {
    title: "Someday/Maybe: ideas you're not committing to now",
    what: 'Ideas and wishes kept without a promise, so they stop nagging you.',
    advice: [
      'Look through it in the weekly review.',
      'Move what becomes real to Next Actions or make it a project.',
      'Delete freely: an idea that no longer excites you is clutter.',
    ],
    example: 'Learn the saxophone; a trip to Lisbon; repaint the hallway.',
  },
  logbook: {
    title: "Logbook: what you've finished",
    what: 'The tasks you completed recently, newest first.',
    advice: ['Ticked something off by mistake? Click its tick to reopen it.'],
  },
  projects: {
    title: 'Projects: any result that takes more than one step',
    what: 'A project is the outcome you want; its tasks are the steps that get you there.',
    advice: [
      'Name it as the result, as if it were already done.',
      'Keep at least one next action in every active project.',
      'Group projects by area to see each part of your life at a glance.',
    ],
    example: 'Project "Car replaced"; first action "Look up the value of the old car".',
  },
  project: {
    title: 'A project: one result, its steps listed here',
    what: 'Its undated tasks also show in Next Actions, the dated ones in Scheduled.',
    advice: [
      'Add every step you can think of; order them by dragging.',
      'Keep at least one step that you can do right now.',
      'When the result is reached, set the project to Completed.',
    ],
  },
  area: {
    title: 'An area: a part of your life you keep up',
    what: 'Areas never finish: health, home, work. They hold projects and single tasks.',
    advice: [
      'Put each project and loose task into the area it serves.',
      'Look at each area in the weekly review: is anything missing?',
    ],
  },
  context: {
    title: 'A context: where or with what you can do the task',
    what: 'A context shows every task you can do in that place or with that tool, dated or not.',
    advice: [
      'Open a context when you are there: at the shop, on the phone, at the computer.',
      'Keep the number of contexts small, or you will stop using them.',
    ],
  },
  review: {
    title: 'Weekly Review: the habit that keeps the system trusted',
    what:
      'Once a week, take 30 to 60 minutes to get clear, get current and look ahead. ' +
      'It is what lets you trust your lists instead of your memory.',
    advice: [
      'Collect everything loose and empty the Inbox.',
      'Check Next Actions and Waiting For: still true, still wanted?',
      'Give every active project a next action.',
      'Look at the weeks ahead and at Someday/Maybe.',
    ],
  },
};

// The help card of a view kind, or null (the search view has none).
export function helpFor(kind) {
  return Object.prototype.hasOwnProperty.call(HELP, kind) ? HELP[kind] : null;
}

// The method guide: the five steps and the lists at a glance.
export const METHOD_STEPS = [
  ['Capture', 'Write down everything that has your attention, big or small, the moment it comes up.'],
  ['Clarify', 'Is it actionable? If so, what is the very next action? If it takes under two minutes, do it now.'],
  ['Organize', 'Put each action where it belongs: a date, Waiting For, a project, Someday, otherwise Next Actions.'],
  ['Review', 'Look at your lists often, and do the weekly review so that they stay current.'],
  ['Do', 'Pick from Next Actions or Today by where you are, the time and energy you have, and what matters most.'],
];

export const GLANCE = [
  ['Inbox', 'Not decided yet. Everything you capture lands here until you decide what it is.'],
  ['Next Actions', 'Decided, no date: do it when you can. This is the list you pick from.'],
  ['Scheduled', 'Has a date: the calendar. A date is a decision already made, so these are never in Next Actions.'],
  ['Today', 'What you do today: due or late, started, or picked from Next Actions.'],
  ['Waiting For', 'Someone else does it; you follow up.'],
  ['Someday/Maybe', 'Not now, maybe later.'],
  ['Contexts', 'Where or with what (@calls, @shopping): every task you can do there, dated or not.'],
];
