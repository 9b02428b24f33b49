// Long work on the device (methods, writes, table transfers, upload, download) as a wizard: its
// texts, its questions with Yes and No, its progress and how it ended.
import { api, clear, el } from './api.js';

const $ = (id) => document.getElementById(id);

function show(job) {
  const texts = clear($('wizard-texts'));
  for (const t of job.texts) texts.append(el('pre', {}, t));
  const bar = $('wizard-progress');
  if (job.progress) {
    bar.hidden = false;
    bar.max = job.progress.total;
    bar.value = job.progress.done;
    $('wizard-progress-text').textContent = `${job.progress.done} of ${job.progress.total}: ${job.progress.what}`;
  } else {
    bar.hidden = true;
    $('wizard-progress-text').textContent = '';
  }
  const asking = job.state === 'question';
  $('wizard-question').hidden = !asking;
  if (asking) $('wizard-prompt').textContent = job.prompt;
  const end = $('wizard-end');
  end.className = 'end';
  if (job.state === 'done') {
    const aborted = job.result && job.result.completed === false;
    end.classList.add(aborted ? 'warning' : 'ok');
    end.textContent = aborted ? `Aborted: ${job.result.reason}` : 'Completed.';
  } else if (job.state === 'failed') {
    end.classList.add('error');
    end.textContent = `Failed: ${job.error}`;
  } else {
    end.textContent = asking ? '' : 'Working…';
  }
  $('wizard-close').disabled = job.state !== 'done' && job.state !== 'failed';
}

// Starts a job and shows it until it ends and the user closes the wizard; resolves to the job.
export async function runJob(spec) {
  const dialog = $('wizard');
  let job = await api('/api/jobs', { method: 'POST', body: spec });
  $('wizard-title').textContent = job.title;
  show(job);
  if (!dialog.open) dialog.showModal();
  const answer = async (yes) => {
    $('wizard-yes').disabled = $('wizard-no').disabled = true;
    try {
      job = await api(`/api/jobs/${job.id}/answer`, { method: 'POST', body: { yes } });
      show(job);
    } finally {
      $('wizard-yes').disabled = $('wizard-no').disabled = false;
    }
  };
  $('wizard-yes').onclick = () => answer(true);
  $('wizard-no').onclick = () => answer(false);
  while (job.state !== 'done' && job.state !== 'failed') {
    job = await api(`/api/jobs/${job.id}?after=${job.version}`);
    show(job);
  }
  await new Promise((resolve) => {
    $('wizard-close').onclick = () => {
      dialog.close();
      resolve();
    };
  });
  return job;
}
